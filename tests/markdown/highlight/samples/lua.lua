-- A tiny class with a metatable.
local Stack = {}
Stack.__index = Stack

function Stack.new()
  return setmetatable({ items = {}, size = 0 }, Stack)
end

function Stack:push(v)
  self.size = self.size + 1
  self.items[self.size] = v
end

function Stack:pop()
  if self.size == 0 then return nil end
  local v = self.items[self.size]
  self.items[self.size] = nil
  self.size = self.size - 1
  return v
end

--[[ a long
comment ]]
local s = Stack.new()
for i = 1, 3 do s:push(i * 0x10) end
while s.size > 0 do
  print(("popped %d"):format(s:pop()), [[long string]])
end
local t = { ["key"] = true, other = false, 1.5e3 }
print(#t, not t.key and "no" or "yes", ...)
