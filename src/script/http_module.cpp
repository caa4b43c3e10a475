// The http module's functions: options read from Lua tables, results handed back as tables.
#include "script/http_module.h"

#include <lua.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "script/boxed.h"
#include "script/http_client.h"
#include "script/lua_util.h"
#include "script/text_form.h"
#include "text/ascii.h"

namespace kestrun::script {
namespace {

constexpr char responseMeta[] = "http.response";
using ResponseBox = Boxed<HttpResponse, responseMeta>;

// Works only in a closure that has the client as its first upvalue, as the loader and the
// functions in its table do; responseIndex is registered without one.
HttpClient& clientOf(lua_State* L) {
  return *static_cast<HttpClient*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Strings and numbers give their text; anything else the empty text.
std::string argText(lua_State* L, int index) {
  int type = lua_type(L, index);
  // lua_tolstring gives a null pointer for other types, from which a std::string must not be
  // built.
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return {};
  std::size_t len = 0;
  const char* s = lua_tolstring(L, index, &len);
  return std::string(s, len);
}

std::string upper(std::string s) {
  for (char& c : s) c = text::toUpper(c);
  return s;
}

// Names are compared in canonical form, so a header set twice keeps its first position and takes
// the later value. buildRequest relies on this to let a script's own headers replace the ones it
// derived.
void setHeader(HeaderList& headers, std::string name, std::string value) {
  name = canonicalHeaderName(name);
  for (auto& h : headers) {
    if (h.first == name) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// Accepts printable ASCII, space included, except the double quote, semicolon and backslash.
// cookiePair drops the bytes this refuses, while pushCookies skips a cookie that has one.
bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Line breaks in a name would end the header; bytes a cookie value cannot hold are dropped,
// and a value with a space or a comma is quoted.
std::string cookiePair(std::string name, const std::string& value) {
  for (char& c : name) {
    if (c == '\r' || c == '\n') c = '-';
  }
  std::string clean;
  for (char c : value) {
    if (validCookieValueByte(static_cast<unsigned char>(c))) clean += c;
  }
  // This runs on the filtered value, so the added quotes survive: the value a b;c first loses its
  // semicolon and then goes out as "a bc".
  if (clean.find_first_of(" ,") != std::string::npos) clean = '"' + clean + '"';
  return name + "=" + clean;
}

// Options are applied in a fixed order: cookies, query, body or form, headers.
HttpRequest buildRequest(lua_State* L, std::string method, std::string url, int options) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Tested before anything is pushed, because a push could fill the slot of a missing argument.
  // The index must count from the bottom of the stack, since it is used again while values lie on
  // top.
  if (lua_type(L, options) != LUA_TTABLE) return r;

  lua_getfield(L, options, "cookies");
  if (lua_type(L, -1) == LUA_TTABLE) {
    std::string line;
    lua_pushnil(L);
    // The pairs come in the table's traversal order, so a script cannot rely on the order of its
    // cookies in the header.
    while (lua_next(L, -2)) {
      if (!line.empty()) line += "; ";
      line += cookiePair(textForm(L, -2), textForm(L, -1));
      lua_pop(L, 1);
    }
    if (!line.empty()) setHeader(r.headers, "Cookie", std::move(line));
  }
  lua_pop(L, 1);

  lua_getfield(L, options, "query");
  // Only a real string counts here, as for body and form below; a number is ignored.
  if (lua_type(L, -1) == LUA_TSTRING) r.query = textForm(L, -1);
  lua_pop(L, 1);

  lua_getfield(L, options, "body");
  if (lua_type(L, -1) == LUA_TSTRING) {
    r.body = textForm(L, -1);
  } else {
    // The form is read only when there is no string body, so a request with both sends the body
    // and gets no form content type.
    lua_getfield(L, options, "form");
    if (lua_type(L, -1) == LUA_TSTRING) {
      r.body = textForm(L, -1);
      setHeader(r.headers, "Content-Type", "application/x-www-form-urlencoded");
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);

  // Read last, so that a "Cookie" or "Content-Type" given here replaces the one set above. If two
  // keys have the same canonical name, the one visited later stays.
  lua_getfield(L, options, "headers");
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_pushnil(L);
    while (lua_next(L, -2)) {
      setHeader(r.headers, textForm(L, -2), textForm(L, -1));
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  return r;
}

void pushResponse(lua_State* L, HttpResponse&& response) {
  ResponseBox::push(L, std::move(response));
}

// Follows the Lua habit of returning one value on success, or nil and a message on failure; the
// number returned tells Lua how many values to take from the stack.
int pushResult(lua_State* L, HttpResult&& result) {
  if (result.ok) {
    pushResponse(L, std::move(result.response));
    return 1;
  }
  lua_pushnil(L);
  lua_pushlstring(L, result.error.data(), result.error.size());
  return 2;
}

int send(lua_State* L, std::string method, int urlIndex, int optionsIndex) {
  HttpResult result =
      clientOf(L).send(buildRequest(L, std::move(method), argText(L, urlIndex), optionsIndex));
  return pushResult(L, std::move(result));
}

// The method is a template argument so that each verb becomes a plain C function that Lua can
// hold. The script passes the URL first and the options second.
template <const char* Method>
int verb(lua_State* L) {
  return send(L, Method, 1, 2);
}

// Named arrays are needed because a string literal cannot be a template argument.
constexpr char methodGet[] = "GET";
constexpr char methodPost[] = "POST";
constexpr char methodPut[] = "PUT";
constexpr char methodDelete[] = "DELETE";
constexpr char methodHead[] = "HEAD";
constexpr char methodPatch[] = "PATCH";

// Here the method comes first, which moves the URL and options one place up; "get" is sent as
// "GET".
int request(lua_State* L) {
  return send(L, upper(argText(L, 1)), 2, 3);
}

// Results are kept by batch position, while requests and sentAt hold just the elements that are
// sent. For a batch of a request, the number 5 and another request, sentAt is {0, 2}: the second
// result sent goes to results[2], and results[1] keeps its error. The script then gets responses
// at 1 and 3 and a second table with the message at 2.
int requestBatch(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const int n = static_cast<int>(lua_objlen(L, 1));
  std::vector<HttpRequest> requests;
  std::vector<int> sentAt;  // position in the batch of each request sent
  std::vector<HttpResult> results(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L, 1, i);
    if (lua_type(L, -1) != LUA_TTABLE) {
      results[static_cast<std::size_t>(i - 1)].error = "Request must be a table";
    } else {
      // A fixed index, because the pushes that follow would shift a relative one.
      int element = lua_gettop(L);
      lua_rawgeti(L, element, 1);
      std::string method = textForm(L, -1);
      lua_rawgeti(L, element, 2);
      std::string url = textForm(L, -1);
      lua_rawgeti(L, element, 3);
      // The options are on top at this point, and buildRequest leaves the stack as high as it
      // found it, so the pop of three below removes exactly the method, URL and options.
      requests.push_back(buildRequest(L, std::move(method), std::move(url), lua_gettop(L)));
      sentAt.push_back(i - 1);
      lua_pop(L, 3);
    }
    lua_pop(L, 1);
  }
  std::vector<HttpResult> sent = clientOf(L).sendAll(requests);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    results[static_cast<std::size_t>(sentAt[k])] = std::move(sent[k]);
  }
  bool anyFailed = false;
  lua_createtable(L, n, 0);
  for (int i = 1; i <= n; ++i) {
    HttpResult& r = results[static_cast<std::size_t>(i - 1)];
    if (!r.ok) {
      anyFailed = true;
      // The slot stays nil, so positions in the response table still match those of the batch.
      continue;
    }
    pushResponse(L, std::move(r.response));
    lua_rawseti(L, -2, i);
  }
  // Without a failure there is no second value, so a script can test it for nil.
  if (!anyFailed) return 1;
  lua_createtable(L, n, 0);
  for (int i = 1; i <= n; ++i) {
    const HttpResult& r = results[static_cast<std::size_t>(i - 1)];
    if (r.ok) continue;
    lua_pushlstring(L, r.error.data(), r.error.size());
    lua_rawseti(L, -2, i);
  }
  return 2;
}

// Well-formed Set-Cookie lines give name and value; the last of one name wins.
void pushCookies(lua_State* L, const HttpResponse& r) {
  lua_newtable(L);
  for (const auto& [name, line] : r.headers) {
    if (name != "Set-Cookie") continue;
    // Without a semicolon, find gives npos and the whole line is taken. Attributes after the
    // semicolon are not looked at, so an expired cookie is listed too.
    std::string_view first = std::string_view(line).substr(0, line.find(';'));
    auto eq = first.find('=');
    if (eq == std::string_view::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    std::string_view cookieName = trim(first.substr(0, eq));
    std::string_view value = trim(first.substr(eq + 1));
    if (cookieName.empty()) continue;
    bool tokenName = true;
    for (char c : cookieName) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f ||
          std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
        tokenName = false;
      }
    }
    if (!tokenName) continue;
    // The size test keeps a lone quote from counting as a pair; it stays in the value and fails
    // the byte check below.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool validValue = true;
    for (char c : value)
      validValue = validValue && validCookieValueByte(static_cast<unsigned char>(c));
    if (!validValue) continue;
    lua_pushlstring(L, cookieName.data(), cookieName.size());
    lua_pushlstring(L, value.data(), value.size());
    lua_rawset(L, -3);
  }
}

// Reading headers or cookies builds a new table at each access, so a script's changes to it do not
// reach the response. An unknown key gives nil.
int responseIndex(lua_State* L) {
  HttpResponse* r = &ResponseBox::check(L, 1);
  std::string key = textForm(L, 2);
  if (key == "status_code") {
    lua_pushnumber(L, static_cast<lua_Number>(r->status));
  } else if (key == "body") {
    lua_pushlstring(L, r->body.data(), r->body.size());
  } else if (key == "body_size") {
    lua_pushnumber(L, static_cast<lua_Number>(r->body.size()));
  } else if (key == "url") {
    lua_pushlstring(L, r->url.data(), r->url.size());
  } else if (key == "headers") {
    lua_newtable(L);
    for (const auto& [name, value] : r->headers) {
      lua_pushlstring(L, name.data(), name.size());
      lua_rawget(L, -2);
      // The first value of a repeated header name is kept, whereas pushCookies lets the last
      // cookie win.
      bool seen = !lua_isnil(L, -1);
      lua_pop(L, 1);
      if (seen) continue;
      lua_pushlstring(L, name.data(), name.size());
      lua_pushlstring(L, value.data(), value.size());
      lua_rawset(L, -3);
    }
  } else if (key == "cookies") {
    pushCookies(L, *r);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int loader(lua_State* L) {
  static const luaL_Reg functions[] = {{"get", guarded<verb<methodGet>>},
                                       {"post", guarded<verb<methodPost>>},
                                       {"put", guarded<verb<methodPut>>},
                                       {"delete", guarded<verb<methodDelete>>},
                                       {"head", guarded<verb<methodHead>>},
                                       {"patch", guarded<verb<methodPatch>>},
                                       {"request", guarded<request>},
                                       {"request_batch", guarded<requestBatch>},
                                       {nullptr, nullptr}};
  lua_newtable(L);
  for (const luaL_Reg* f = functions; f->name; ++f) {
    // Each function gets its own copy of the client pointer, where clientOf looks for it.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushcclosure(L, f->func, 1);
    lua_setfield(L, -2, f->name);
  }
  // luaL_newmetatable pushes the table even if the name is already registered, so the metatable is
  // on the stack for the "response" field either way and is filled once.
  if (luaL_newmetatable(L, responseMeta)) {
    lua_pushcfunction(L, guarded<responseIndex>);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, ResponseBox::gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setfield(L, -2, "response");
  return 1;
}

}  // namespace

void registerHttpModule(lua_State* L, HttpClient& client) {
  // The standard libraries must be open by now, as package.preload is theirs.
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  lua_getfield(L, -1, "preload");
  // A light userdata is a bare pointer: Lua neither owns nor frees the client.
  lua_pushlightuserdata(L, &client);
  lua_pushcclosure(L, loader, 1);
  lua_setfield(L, -2, "http");
  lua_pop(L, 2);
}

}  // namespace kestrun::script
