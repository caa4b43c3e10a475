-- Runs once before the load: makes sure the shop answers and that a user can log in.
local http = require("http")

-- The template's first check: plain string work.
function concat(a, b)
  return a .. " " .. b
end

-- The template's page check: the status code of one page.
function checkpage(url)
  local r, err = http.get(url)
  if not r then error(err) end
  return r.status_code
end

-- Logs in as `user` and opens the account page with the session cookie the login set.
-- Returns the account page's status, or a line saying what went wrong.
function login(base, user)
  local r, err = http.post(base .. "/login", {form = "user=" .. user .. "&pass=secret"})
  if not r then error(err) end
  if r.status_code ~= 200 then return "login answered " .. r.status_code end
  if not r.cookies.session then return "no session cookie" end
  local account = assert(http.get(base .. "/account", {cookies = r.cookies}))
  if not account.body:find('id="account"', 1, true) then return "no account page" end
  return account.status_code
end
