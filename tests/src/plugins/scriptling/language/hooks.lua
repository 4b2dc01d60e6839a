-- debug hooks as scripts use them: line, call, return and count events,
-- gethook of what was set, the save-and-restore pattern, hooks on coroutines.
local function show(h, m, c)
  local name = h == nil and 'nil' or (type(h) == 'function' and 'function' or tostring(h))
  return name .. '|' .. tostring(m) .. '|' .. tostring(c)
end

print('nothing set', show(debug.gethook()))

-- the lines of a function, as a line hook sees them
local function work(n)
  local s = 0
  for i = 1, n do
    s = s + i
  end
  return s
end
local lines = {}
local function lineHook(event, line)
  if debug.getinfo(2, 'f').func == work then lines[#lines + 1] = line end
end
debug.sethook(lineHook, 'l')
local h, m, c = debug.gethook()
work(3)
debug.sethook()
print('line hook', h == lineHook, m, c, #lines)
print('after clear', show(debug.gethook()))

-- call and return events
local events = {}
local function callee(x) return x * 2 end
local function tailer(x) return callee(x) end
debug.sethook(function(event)
  local info = debug.getinfo(2, 'f')
  if info and (info.func == callee or info.func == tailer) then events[#events + 1] = event end
end, 'cr')
tailer(1)
debug.sethook()
print('call events', table.concat(events, ','))

-- count events: the same number for the same work
local function countEvents(n)
  local seen = 0
  debug.sethook(function(event) if event == 'count' then seen = seen + 1 end end, '', n)
  local x = 0
  for i = 1, 300000 do x = x + i end
  debug.sethook()
  return seen
end
print('count 1000', countEvents(1000))
print('count 7', countEvents(7))
print('count 150001', countEvents(150001))
print('count 99999', countEvents(99999))

-- gethook gives back mask letters and count
local function noop() end
debug.sethook(noop, 'crl', 5)
print('all events', show(debug.gethook()), select(1, debug.gethook()) == noop)
debug.sethook(noop, 'lrc')
print('letters in order', show(debug.gethook()))
debug.sethook(noop, '')
print('no events', show(debug.gethook()))
debug.sethook(noop, '', 3)
print('count only', show(debug.gethook()))
debug.sethook()

-- save and restore around a piece of code
local outer = {}
debug.sethook(function(e, l) outer[#outer + 1] = l end, 'l')
do
  local sh, sm, sc = debug.gethook()
  debug.sethook(noop, 'c')
  local x = 1
  debug.sethook(sh, sm, sc)
end
local restored = select(1, debug.gethook())
debug.sethook()
print('restored', restored ~= nil and restored ~= noop, #outer > 0)
-- the same with nothing set around it
do
  local sh, sm, sc = debug.gethook()
  debug.sethook(noop, 'l')
  debug.sethook(sh, sm, sc)
end
print('restored nothing', show(debug.gethook()))

-- hooks on coroutines are their own
local co = coroutine.create(function(a) local b = coroutine.yield(a) return b end)
local coEvents = {}
debug.sethook(co, function(event) coEvents[#coEvents + 1] = event end, 'r')
print('coroutine hook', show(debug.gethook(co)), show(debug.gethook()))
coroutine.resume(co, 1)
coroutine.resume(co, 2)
print('coroutine events', #coEvents > 0, coroutine.status(co))
debug.sethook(co)
print('coroutine cleared', show(debug.gethook(co)))

-- a hook set inside a coroutine stays with it
local inner = coroutine.wrap(function()
  debug.sethook(noop, 'l')
  coroutine.yield(show(debug.gethook()))
  return show(debug.gethook())
end)
print('inside', inner(), show(debug.gethook()))
print('inside again', inner())

-- errors of sethook and gethook
print(pcall(debug.sethook, 1, 'l'))
print(pcall(debug.sethook, noop))
print(pcall(debug.sethook, noop, {}))
print('hook errors propagate', pcall(function()
  debug.sethook(function() debug.sethook() error('from hook', 0) end, 'l')
  local x = 1
  return x
end))
print('end state', show(debug.gethook()))
print('done')
