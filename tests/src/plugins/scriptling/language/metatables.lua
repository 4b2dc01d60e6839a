-- Metatables and metamethods.
local function msg(e) return (tostring(e):gsub('^[^\n]-:%d+: ', '')) end

local Vector = {}
Vector.__index = Vector
local function vec(x, y) return setmetatable({x = x, y = y}, Vector) end
function Vector.__add(a, b) return vec(a.x + b.x, a.y + b.y) end
function Vector.__sub(a, b) return vec(a.x - b.x, a.y - b.y) end
function Vector.__mul(a, b)
  if type(a) == 'number' then return vec(a * b.x, a * b.y) end
  if type(b) == 'number' then return vec(a.x * b, a.y * b) end
  return a.x * b.x + a.y * b.y
end
function Vector.__unm(a) return vec(-a.x, -a.y) end
function Vector.__eq(a, b) return a.x == b.x and a.y == b.y end
function Vector.__lt(a, b) return a:len2() < b:len2() end
function Vector.__le(a, b) return a:len2() <= b:len2() end
function Vector.__tostring(a) return '(' .. a.x .. ', ' .. a.y .. ')' end
function Vector.__concat(a, b) return tostring(a) .. tostring(b) end
function Vector.__len(a) return 2 end
function Vector.__call(a, k) return a[k] end
function Vector:len2() return self.x * self.x + self.y * self.y end

local p, q = vec(1, 2), vec(3, 4)
print(tostring(p + q), tostring(p - q), p * q, tostring(2 * p), tostring(p * 3), tostring(-p))
print(p == vec(1, 2), p ~= q, p < q, q <= p, p .. q, #p, p('y'))
print(rawequal(p, vec(1, 2)), rawlen(p))

-- __index and __newindex as functions and tables, rawget/rawset
local log = {}
local proxy = setmetatable({}, {
  __index = function(t, k) log[#log + 1] = 'get ' .. tostring(k) return k .. '!' end,
  __newindex = function(t, k, v) log[#log + 1] = 'set ' .. tostring(k) rawset(t, k, v) end,
})
print(proxy.a, proxy.b)
proxy.a = 1
print(proxy.a, rawget(proxy, 'b'))
proxy.a = 2
print(table.concat(log, ' '))
local base = {greet = function() return 'hello' end}
local mid = setmetatable({}, {__index = base})
local top = setmetatable({}, {__index = mid})
print(top.greet(), top.absent)

-- read-only tables
local function readonly(t)
  return setmetatable({}, {__index = t, __newindex = function() error('read-only table', 2) end, __len = function() return #t end})
end
local days = readonly({'mon', 'tue'})
local ok, e = pcall(function() days[3] = 'wed' end)
print(ok, msg(e), #days, days[2])

-- __metatable protection
local guarded = setmetatable({}, {__metatable = 'locked'})
print(getmetatable(guarded))
ok, e = pcall(setmetatable, guarded, {})
print(ok, msg(e))

-- __pairs and __ipairs (5.2)
local ordered = setmetatable({}, {__pairs = function(t)
  local keys = {'z', 'y', 'x'}
  local i = 0
  return function() i = i + 1 if keys[i] then return keys[i], i end end, t, nil
end})
local seen = {}
for k, v in pairs(ordered) do seen[#seen + 1] = k .. v end
print('pairs', table.concat(seen, ' '))
local squares = setmetatable({}, {__ipairs = function(t)
  return function(_, i) i = i + 1 if i <= 3 then return i, i * i end end, t, 0
end})
seen = {}
for i, v in ipairs(squares) do seen[#seen + 1] = v end
print('ipairs', table.concat(seen, ' '))

-- arithmetic and comparison errors name the operation
ok, e = pcall(function() return {} + 1 end)
print(msg(e))
ok, e = pcall(function() return {} < {} end)
print(msg(e))
ok, e = pcall(function() return setmetatable({}, {__lt = function() return true end}) < {} end)
print(ok, e)
ok, e = pcall(function() local t = setmetatable({}, {__index = function(t, k) return t[k .. 'x'] end}) return t.a end)
print(ok, msg(e):match('stack overflow') ~= nil)

-- string metatable
print(('abc'):upper(), ('x'):rep(3), #'hello', getmetatable('').__index == string)

-- inheritance with classes
local Animal = {} Animal.__index = Animal
function Animal.new(name) return setmetatable({name = name}, Animal) end
function Animal:speak() return self.name .. ' makes a sound' end
local Dog = setmetatable({}, {__index = Animal}) Dog.__index = Dog
function Dog.new(name) local d = Animal.new(name) return setmetatable(d, Dog) end
function Dog:speak() return self.name .. ' barks; ' .. Animal.speak(self) end
print(Dog.new('rex'):speak())
print('done')
