-- Runs once after the load: checks that the shop's JSON endpoint still answers in full.
local http = require("http")

-- Counts the products the endpoint lists; anything but JSON is an error.
function products(url)
  local r, err = http.get(url)
  if not r then error(err) end
  local kind = r.headers["Content-Type"] or "none"
  if r.status_code ~= 200 or not kind:find("application/json", 1, true) then
    error("products: status " .. r.status_code .. ", content type " .. kind)
  end
  local count = 0
  for _ in r.body:gmatch('"id":') do count = count + 1 end
  return count
end

-- The intro's checkpage is still defined: both scripts share one state.
function movedpage(url)
  return checkpage(url)
end
