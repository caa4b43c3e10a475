// The `ex` template put in front of a plain HAR file's log, and the file replaced.
#include <re2/re2.h>

#include "base/replace_file.h"
#include "scenario/file_io.h"
#include "scenario/scenario.h"

namespace kestrun::scenario {
namespace {

// Replaces everything up to the log's opening brace and reopens the log at its end, so the
// log's members that follow in the file complete it as before.
constexpr std::string_view exTemplate =
    "\n"
    "{\n"
    "\t\"ex\": {\n"
    "\t\t\"title\" : \"My scenario title\",\n"
    "\t\t\"author\": \"My name\",\n"
    "\t\t\"organization\": \"My organization\",\n"
    "\t\t\"intro\": {\n"
    "\t\t\t\"file\": \"Lua/some.lua\",\n"
    "\t\t\t\"run\": true,\n"
    "\t\t\t\"functions\": {\n"
    "\t\t\t\t\"concat\": {\n"
    "\t\t\t\t\t\"run\": true,\n"
    "\t\t\t\t\t\"args\": [\"hello\", \"Lua\"],\n"
    "\t\t\t\t\t\"result\": \"hello Lua\"\n"
    "\t\t\t\t},\n"
    "\t\t\t\t\"checkpage\": {\n"
    "\t\t\t\t\t\"run\": true,\n"
    "\t\t\t\t\t\"args\": [\"https://www.example.com/\"],\n"
    "\t\t\t\t\t\"result\": \"200\"\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t},\n"
    "\t\t\"outro\": {\n"
    "\t\t\t\"file\": \"Lua/some.lua\",\n"
    "\t\t\t\"run\": false,\n"
    "\t\t\t\"functions\": {\n"
    "\t\t\t\t\"concat\": {\n"
    "\t\t\t\t\t\"run\": true,\n"
    "\t\t\t\t\t\"args\": [\"bye\", \"Lua\"],\n"
    "\t\t\t\t\t\"result\": \"bye Lua\"\n"
    "\t\t\t\t},\n"
    "\t\t\t\t\"exec\": {\n"
    "\t\t\t\t\t\"run\": true,\n"
    "\t\t\t\t\t\"args\": [\"ls -a\"],\n"
    "\t\t\t\t\t\"result\": \"0\"\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t},\n"
    "\t\t\"connection\": \"keep-alive\",\n"
    "\t\t\"dicts\": {\n"
    "\t\t\t\"seats\": {\n"
    "\t\t\t\t\"values\": [\"1\", \"2\", \"3\"]\n"
    "\t\t\t},\n"
    "\t\t\t\"towns\": {\n"
    "\t\t\t\t\"values\": [\"Denver\", \"Paris\", \"London\"]\n"
    "\t\t\t}\n"
    "\t\t},\n"
    "\t\t\"useragent\": \"Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like "
    "Gecko)\",\n"
    "\t\t\"breakonerror\": true},\n"
    "\n"
    "\t\"log\": {";

}  // namespace

Result<std::optional<std::string>> withTemplate(std::string_view text) {
  static const RE2 plainHar(R"(^(?:\s*{)(\s*)(?:"log"\s*:\s*{))", RE2::Latin1);
  if (!plainHar.ok()) return Failure::wrong(plainHar.error());
  re2::StringPiece head;
  // Submatch 0 is the whole match, so head reaches from the first byte through the log's opening
  // brace: for {"log": {"version" it is the 9 bytes {"log": {.
  if (!plainHar.Match(text, 0, text.size(), RE2::ANCHOR_START, &head, 1))
    return std::optional<std::string>();
  std::string rewritten;
  rewritten.reserve(exTemplate.size() + text.size() - head.size());
  rewritten += exTemplate;
  // The braces stay balanced: head takes away two open ones, and the template leaves two open, the
  // outer object's and the log's.
  rewritten.append(text, head.size());
  return std::optional<std::string>(std::move(rewritten));
}

Result<void> InsertEx(const std::string& name) {
  if (name.empty()) return Failure::usage("No scenario");
  auto file = readScenarioFile(name);
  if (!file) return file.error();
  auto rewritten = withTemplate(file->view());
  if (!rewritten) return rewritten.error();
  // The test above is for a failure, this one for an empty optional. The new text is a string of
  // its own and no longer depends on the mapping that file holds.
  if (!*rewritten) return {};
  return replaceFile(name, **rewritten);
}

}  // namespace kestrun::scenario
