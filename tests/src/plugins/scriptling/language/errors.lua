-- Errors: error with levels and values, pcall and xpcall with handlers,
-- nested protection, assert, errors from the runtime.
local function msg(e) return (tostring(e):gsub('^[^\n]-:%d+: ', '')) end

print(pcall(error, 'plain', 0))
print(select('#', pcall(error, {code = 1})), type(select(2, pcall(error, {code = 1}))))
print(pcall(error))
print(pcall(error, nil))
print(select('#', pcall(error)))
local ok, e = pcall(error, 'with position')
print(ok, e)
ok, e = pcall(function() error('level 1') end)
print(ok, msg(e), e ~= msg(e))
local function thrower() error('level 2', 2) end
ok, e = pcall(function() thrower() end)
print(ok, msg(e), e ~= msg(e))
ok, e = pcall(function() local t = setmetatable({}, {__tostring = function() return 'custom' end}) error(t) end)
print(ok, tostring(e))
print(pcall(function(...) return ... end, 1, 2, 3))

-- xpcall with a handler and arguments (5.2)
print(xpcall(function(a, b) return a + b end, print, 2, 3))
print(xpcall(function() error('boom') end, function(m) return 'handled: ' .. msg(m) end))
print(xpcall(function() error({1, 2}) end, function(m) return type(m) .. #m end))
print(xpcall(function() local x = nil; return x.y end, function(m) return msg(m) end))
-- an error inside the handler
ok, e = xpcall(function() error('first') end, function(m) error('second') end)
print(ok, type(e))

-- nested pcall: the inner catches, the outer goes on
local trace = {}
ok, e = pcall(function()
  local innerOk, innerE = pcall(function() error('inner', 0) end)
  trace[#trace + 1] = tostring(innerOk) .. ' ' .. innerE
  error('outer', 0)
end)
print(ok, e, trace[1])

-- runtime errors
local cases = {
  function() return nil + 1 end,
  function() return {} .. 'x' end,
  function() local t = nil; t.x = 1 end,
  function() return #nil end,
  function() return ('x')() end,
  function() return 1 < 'x' end,
  function() undefinedFunction() end,
  function() return math.floor('abc') end,
  function() return setmetatable(1, {}) end,
  function() return ('x'):bad() end,
  function() for i = 1, 'x' do end end,
}
for i, f in ipairs(cases) do
  local okCase, err = pcall(f)
  print(i, okCase, msg(err))
end

-- assert
print(pcall(assert, false))
print(pcall(assert, nil, 'assert message'))
print(pcall(assert, 1, 2, 3))
print(pcall(assert, false, {x = 1}) == false)

-- stack overflow is an error, not a crash
local function recurse(n) return 1 + recurse(n + 1) end
ok, e = pcall(recurse, 1)
print('overflow', ok, msg(e):match('stack overflow') ~= nil)

-- errors in metamethods and through tostring
ok, e = pcall(tostring, setmetatable({}, {__tostring = function() return 1 end}))
print(ok, msg(e))
ok, e = pcall(function() return setmetatable({}, {__index = function() error('index failed', 0) end}).x end)
print(ok, e)
-- error values keep their identity
local token = {}
ok, e = pcall(error, token)
print(ok, e == token)
-- error with a number keeps a number
ok, e = pcall(error, 42)
print(ok, e, type(e))
-- load reports syntax errors without raising
print(load('x = = 1', '=syntax'))
print(load('return 1 +', '=incomplete'))
print(pcall(load('error("runtime", 0)')))
print('done')
