-- Coroutines: resume and yield in both directions, wrap, status, errors,
-- yields across pcall and metamethods, generators.
local function msg(e) return (tostring(e):gsub('^[^\n]-:%d+: ', '')) end

local co = coroutine.create(function(a, b)
  print('started', a, b)
  local c = coroutine.yield(a + b)
  print('got', c)
  local d, e = coroutine.yield(c * 2)
  print('got', d, e)
  return 'end', a
end)
print(coroutine.status(co))
print(coroutine.resume(co, 1, 2))
print(coroutine.status(co))
print(coroutine.resume(co, 10))
print(coroutine.resume(co, 'x', 'y'))
print(coroutine.status(co))
local ok, e = coroutine.resume(co)
print(ok, msg(e))

-- generators through wrap
local function range(n)
  return coroutine.wrap(function() for i = 1, n do coroutine.yield(i) end end)
end
local sum = 0
for i in range(100) do sum = sum + i end
print('sum', sum)

-- permutations, a classic generator
local function permgen(a, n)
  n = n or #a
  if n <= 1 then coroutine.yield(a) else
    for i = 1, n do
      a[n], a[i] = a[i], a[n]
      permgen(a, n - 1)
      a[n], a[i] = a[i], a[n]
    end
  end
end
local count, seen = 0, {}
for p in coroutine.wrap(function() permgen({'a', 'b', 'c', 'd'}) end) do
  count = count + 1
  seen[table.concat(p)] = true
end
local keys = 0 for _ in pairs(seen) do keys = keys + 1 end
print('permutations', count, keys)

-- errors inside coroutines
local bad = coroutine.create(function() error('inside') end)
ok, e = coroutine.resume(bad)
print(ok, msg(e), coroutine.status(bad))
local badTable = coroutine.create(function() error({code = 7}) end)
ok, e = coroutine.resume(badTable)
print(ok, type(e), e.code)
local w = coroutine.wrap(function() error('wrapped') end)
ok, e = pcall(w)
print(ok, msg(e))
w = coroutine.wrap(function() return 1 end)
w()
ok, e = pcall(w)
print(ok, msg(e))
ok, e = pcall(function() return coroutine.resume(42) end)
print(ok, msg(e))
ok, e = pcall(coroutine.wrap, 42)
print(ok, msg(e))

-- running, isyieldable-like checks, resuming itself
local main, isMain = coroutine.running()
print(type(main), isMain)
local selfResume
selfResume = coroutine.create(function()
  local r = {coroutine.resume(selfResume)}
  return r[1], msg(r[2]), coroutine.status(selfResume)
end)
print(coroutine.resume(selfResume))
local outer
outer = coroutine.create(function()
  local inner = coroutine.create(function() return coroutine.status(outer) end)
  return coroutine.resume(inner)
end)
print(coroutine.resume(outer))
ok, e = pcall(coroutine.yield, 1)
print(ok, msg(e))

-- yield across pcall, metamethods and iterators (5.2 allows these)
local acrossPcall = coroutine.wrap(function()
  local okInner, v = pcall(function() local x = coroutine.yield('from pcall') return x * 3 end)
  coroutine.yield(tostring(okInner) .. ' ' .. v)
  local okErr, err = pcall(function() coroutine.yield('again') error('after yield') end)
  return tostring(okErr) .. ' ' .. msg(err)
end)
print(acrossPcall())
print(acrossPcall(5))
print(acrossPcall())
print(acrossPcall())
local mt = {__index = function(t, k) return coroutine.yield('index ' .. k) end,
            __add = function(a, b) return coroutine.yield('add') end}
local viaMeta = coroutine.wrap(function()
  local t = setmetatable({}, mt)
  local v = t.field
  local s = t + 1
  return 'meta ' .. v .. ' ' .. s
end)
print(viaMeta())
print(viaMeta('V'))
print(viaMeta('S'))
local viaSort = coroutine.create(function()
  local t = {3, 1, 2}
  table.sort(t, function(a, b) return a < b end)
  return table.concat(t, ',')
end)
print(coroutine.resume(viaSort))
local yieldInSort = coroutine.create(function()
  table.sort({3, 1, 2}, function(a, b) coroutine.yield() return a < b end)
end)
ok, e = coroutine.resume(yieldInSort)
print(ok, msg(e))

-- many coroutines alive at once
local cos = {}
for i = 1, 200 do
  cos[i] = coroutine.create(function(x) while true do x = coroutine.yield(x + i) end end)
end
local total = 0
for round = 1, 3 do
  for i = 1, 200 do local _, v = coroutine.resume(cos[i], round) total = total + v end
end
print('total', total)

-- deep recursion of resumes ends with an error, not a crash
local function nest(n)
  local c = coroutine.wrap(function() return nest(n + 1) end)
  return c()
end
ok, e = pcall(nest, 1)
print('deep', ok, msg(e):match('C stack overflow') ~= nil)

-- arguments and results of many values
local many = coroutine.wrap(function(...)
  local got = select('#', ...)
  local back = {coroutine.yield(got, ...)}
  return #back
end)
local r = {many(table.unpack((function() local t = {} for i = 1, 150 do t[i] = i end return t end)()))}
print('many', r[1], #r, r[#r])
print('many back', many(1, 2, 3, nil, 5))
print('done')
