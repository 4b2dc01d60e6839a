-- The string library: find, match, gmatch, gsub, format, byte and char, rep,
-- sub with negative indices, patterns with captures, frontier and balance.
local function msg(e) return (tostring(e):gsub('^[^\n]-:%d+: ', '')) end

local s = 'The quick brown fox jumps over the lazy dog'
print(#s, s:len(), s:upper(), s:lower())
print(s:sub(5, 9), s:sub(-3), s:sub(-8, -5), s:sub(0), s:sub(100), ('[' .. s:sub(3, 2) .. ']'))
print(s:find('quick'), s:find('o', 15), s:find('%s(%a+)%s', 10), s:find('.', 1, true), s:find('xyz'))
print(s:match('(%a+) (%a+)$'), s:match('()fox()'), s:match('%d'))
local words = {}
for w in s:gmatch('%a+') do words[#words + 1] = w end
print(#words, words[4])
for k, v in ('a=1, b=22, ccc=333'):gmatch('(%w+)=(%w+)') do io.write(k, ':', v, ' ') end
print()
print(s:gsub('o', '0'))
print(s:gsub('o', '0', 2))
print(s:gsub('(%a+)', '<%1>', 3))
print(('hello world'):gsub('%w+', {hello = 'HI', world = false}))
print(('abc'):gsub('%w', function(c) return c:byte() .. ',' end))
print(('abc'):gsub('', '-'))
print(('x = 1 + 2'):gsub('%s', '%%'))
print(('THE (quick) fox'):find('%((%a+)%)'))
print(('[[x]] and [[y]]'):gsub('%[%[(.-)%]%]', '{%1}'))
print(('f(a(b)c) g(d)'):gsub('%b()', '#'))
print(('THE (quick) fox'):gsub('%f[%a]%a+', 'W'))
print(('  trim me  '):match('^%s*(.-)%s*$') .. '|')
print(('2026-12-12'):match('(%d+)-(%d+)-(%d+)'))
print(string.format('%5d|%-5d|%05.1f|%x|%X|%o|%e|%g|%g', 42, 42, 3.14159, 255, 255, 8, 12345.678, 0.0001, 1e20))
print(string.format('%q', 'line\nquote"back\\zero\0end'))
print(string.format('%s %s %s', nil, true, 12), string.format('%10.3s|', 'abcdef'), string.format('%%'))
print(string.format('%c%c%c', 76, 117, 97), string.format('%i', 7))
print(string.byte('ABC', 1, -1), string.char(104, 105), ('x'):byte(5))
print(('ab'):rep(3, ','), ('ab'):rep(0), ('ab'):rep(-1), ('abc'):reverse())
print(tostring(12), tostring(1.5), tostring(-0.0) == '-0')
print(tonumber('0x1F'), tonumber('  12  '), tonumber('1e3'), tonumber('z', 36), tonumber('777', 8), tonumber('12a'), tonumber(''))
print('10' + 5, '3' * '4', 10 .. 20, #('x'):rep(1000))
print(('%d'):format(3), ('a,b,,c'):find(',,'), ('a.b'):find('.', 1, true))
-- embedded zeros pass through
local z = 'a\0b\0c'
print(#z, z:byte(2), (z:gsub('%z', '.')), z:find('\0', 3, true))
-- errors of the library
local ok, e = pcall(string.rep)
print(ok, msg(e))
ok, e = pcall(string.format, '%d', 'x')
print(ok, msg(e))
ok, e = pcall(string.find, 'a', '(')
print(ok, msg(e))
ok, e = pcall(string.gsub, 'a', '(a)', '%2')
print(ok, msg(e))
ok, e = pcall(string.char, 256)
print(ok, msg(e))
-- a long concatenation through table.concat and a buffer
local parts = {}
for i = 1, 1000 do parts[i] = i % 10 end
local joined = table.concat(parts)
print(#joined, joined:sub(1, 12), table.concat(parts, '-', 995, 1000), table.concat({}, 'x'))
print('done')
