// Any expression compiles or gives one of the error forms; a compiled one evaluates.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "xpath/xpath.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  kestrun::xpath::CompileResult r = kestrun::xpath::compile(expr);
  if (r.path) {
    if (!r.error.empty()) std::abort();
    kestrun::xpath::GetByXpath("<ul><li a=1>x</li><li>y<!--c--></li></ul><p>z</p>", *r.path);
    return 0;
  }
  std::string_view e = r.error;
  if (!e.starts_with("compiling xml path \"") && e != "expected a literal string" &&
      e != "missing \"'\"" && e != "missing '\"'") {
    std::abort();
  }
  return 0;
}
