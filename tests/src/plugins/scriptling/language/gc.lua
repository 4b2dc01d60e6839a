-- The collector: weak tables of every mode, finalizers and their order,
-- resurrection, collectgarbage options.
local function count(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end

local weakKeys = setmetatable({}, {__mode = 'k'})
local weakValues = setmetatable({}, {__mode = 'v'})
local weakBoth = setmetatable({}, {__mode = 'kv'})
local keep = {}
for i = 1, 10 do
  local k, v = {}, {}
  weakKeys[k] = i
  weakValues[i] = v
  weakBoth[k] = v
  if i % 2 == 0 then keep[#keep + 1] = k keep[#keep + 1] = v end
end
weakValues[11] = 'strings stay'
weakValues[12] = 12
collectgarbage()
print('weak keys', count(weakKeys))
print('weak values', count(weakValues), weakValues[11], weakValues[12])
print('weak both', count(weakBoth))
keep = nil
collectgarbage()
print('after release', count(weakKeys), count(weakValues), count(weakBoth))

-- ephemerons: a value that refers to its own key does not keep it
local eph = setmetatable({}, {__mode = 'k'})
do
  local k = {}
  eph[k] = {ref = k}
end
collectgarbage()
print('ephemeron', count(eph))

-- finalizers run once, in reverse order of marking, and may resurrect
local order = {}
for i = 1, 5 do
  setmetatable({}, {__gc = function() order[#order + 1] = i end})
end
collectgarbage()
print('finalized', table.concat(order, ','))
local saved
do
  local obj = setmetatable({name = 'phoenix'}, {__gc = function(o) saved = o end})
end
collectgarbage()
print('resurrected', saved and saved.name)
saved = nil
collectgarbage()
print('gone', saved)

-- a finalizer set after setmetatable does not count; errors in finalizers
local mt = {}
local late = setmetatable({}, mt)
local lateRan = false
mt.__gc = function() lateRan = true end
late = nil
collectgarbage()
print('late __gc', lateRan)
local errorRan = false
do setmetatable({}, {__gc = function() errorRan = true error('in gc') end}) end
local ok, e = pcall(collectgarbage)
print('error in gc', errorRan, ok, (tostring(e):gsub('^[^\n]-:%d+: ', '')))

-- collectgarbage options
print(type(collectgarbage('count')), collectgarbage('isrunning'))
collectgarbage('stop')
print('stopped', collectgarbage('isrunning'))
collectgarbage('restart')
print('restarted', collectgarbage('isrunning'))
print('step', type(collectgarbage('step', 0)))
local prevPause = collectgarbage('setpause', 150)
local prevMul = collectgarbage('setstepmul', 300)
print('pause', collectgarbage('setpause', prevPause), collectgarbage('setstepmul', prevMul))
print('generational', collectgarbage('generational'), collectgarbage('incremental'))

-- garbage-heavy work keeps working
local total = 0
for round = 1, 50 do
  local t = {}
  for i = 1, 2000 do t[i] = {i, tostring(i)} end
  total = total + #t
end
collectgarbage()
print('churn', total)
-- strings are values, never weak
local ws = setmetatable({}, {__mode = 'k'})
ws['key'] = true
collectgarbage()
print('string key', ws.key)
print('done')
