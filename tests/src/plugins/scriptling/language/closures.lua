-- Closures and upvalues: sharing, fresh locals per iteration, recursion,
-- varargs, the debug library's upvalue functions.
local function counter()
  local n = 0
  return function() n = n + 1 return n end, function() return n end
end
local inc, get = counter()
inc() inc() inc()
print('counter', get())
local inc2, get2 = counter()
inc2()
print('independent', get(), get2())

-- each iteration has its own local
local fs = {}
for i = 1, 5 do fs[i] = function() return i end end
local parts = {}
for i = 1, 5 do parts[i] = fs[i]() end
print('loop locals', table.concat(parts, ','))
local ws = {}
local j = 1
while j <= 3 do local k = j ws[j] = function() k = k + 10 return k end j = j + 1 end
print('while locals', ws[1](), ws[1](), ws[2](), ws[3]())

-- closures that outlive their block and share one upvalue
local setX, getX
do
  local x = 'start'
  setX = function(v) x = v end
  getX = function() return x end
end
setX('changed')
print('shared', getX())

-- recursion through local functions and mutual recursion
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
print('fib', fib(20))
local isEven, isOdd
function isEven(n) if n == 0 then return true end return isOdd(n - 1) end
function isOdd(n) if n == 0 then return false end return isEven(n - 1) end
print('even', isEven(10), isOdd(7))

-- proper tail calls do not grow the stack
local function loop(n) if n == 0 then return 'tail done' end return loop(n - 1) end
print(loop(200000))

-- varargs
local function va(...)
  local t = table.pack(...)
  return select('#', ...), t.n, (select(2, ...)), select(-1, ...)
end
print('varargs', va(1, nil, 3, nil))
print('unpack', table.unpack({1, 2, 3}, 2))
print('unpack range', table.unpack({1, 2, 3}, 2, 5))
local function tailVa(...) return ... end
print('pass through', tailVa('a', nil, 'c'))

-- upvalues through the debug library
local a, b = 1, 2
local function useBoth() return a + b end
print('getupvalue', debug.getupvalue(useBoth, 1), debug.getupvalue(useBoth, 2))
debug.setupvalue(useBoth, 1, 40)
print('setupvalue', useBoth(), a)
local function other() return b end
print('same upvalue', debug.upvalueid(useBoth, 2) == debug.upvalueid(other, 1))
local function ownA() local c = 100 return function() return c end end
local f = ownA()
debug.upvaluejoin(f, 1, useBoth, 1)
print('upvaluejoin', f())

-- functions as table keys, memoization
local memo = setmetatable({}, {__mode = 'k'})
local function cached(fn)
  return function(x)
    memo[fn] = memo[fn] or {}
    local hit = memo[fn][x]
    if hit == nil then hit = fn(x) memo[fn][x] = hit end
    return hit
  end
end
local calls = 0
local square = cached(function(x) calls = calls + 1 return x * x end)
print('memo', square(4), square(4), square(5), calls)

-- closures built from strings see their own environment
local env = {value = 'from env'}
local chunk = load('return value', 'c', 't', env)
print('env', chunk())
local chunkWithG = load('local _ENV = ... return value', 'c', 't')
print('env arg', chunkWithG({value = 'given'}))
print('done')
