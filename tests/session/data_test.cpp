/*
 * Follows test data from file to request: CSV or JSON text becomes a table, a source adds a mode
 * to the table, a set of sources picks a row for a user, and the row's fields replace
 * placeholders. Parser tests compare complete tables through `cells`. Most error cases look for a
 * fragment of the message, so the text around it can change without breaking them.
 */
#include "session/data.h"

#include <gtest/gtest.h>

#include <set>

#include "session/session.h"
#include "support/temp_dir.h"

namespace kestrun::session {
namespace {

// Reads the table back through `field(r, c)`, so a comparison checks the way cells are addressed
// as well as their text. The header is not part of the result; tests compare `columns` separately.
std::vector<std::vector<std::string>> cells(const DataTable& t) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    out.emplace_back();
    for (std::size_t c = 0; c < t.columns.size(); ++c) out.back().emplace_back(t.field(r, c));
  }
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

// A blank line is no row, but a line of bare commas is one: `a,b,c`, a blank line, `,,` and
// `"",x,` give two rows, the first with three empty fields.
TEST(Csv, GivesTheValuesASpreadsheetShows) {
  struct Case {
    const char* name;
    std::string text;
    Rows rows;
  } cases[] = {
      {"plain LF", "a,b\n1,2\n3,4\n", {{"1", "2"}, {"3", "4"}}},
      {"CRLF, BOM, no last line end",
       "\xEF\xBB\xBF"
       "a,b\r\n1,2\r\n3,4",
       {{"1", "2"}, {"3", "4"}}},
      {"quoted comma and doubled quote",
       "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n",
       {{"x,y", "say \"hi\""}}},
      {"line breaks inside quotes", "a,b\r\n\"one\r\ntwo\",\"\n\"\r\n", {{"one\r\ntwo", "\n"}}},
      {"empty fields and blank lines", "a,b,c\n\n,,\n\"\",x,\n\n", {{"", "", ""}, {"", "x", ""}}},
      {"a quote inside an unquoted field stays", "a\nab\"c\n", {{"ab\"c"}}},
      {"lone CR line ends", "a,b\r1,2\r", {{"1", "2"}}},
  };
  for (const Case& c : cases) {
    auto t = parseCsv(c.text);
    ASSERT_TRUE(t) << c.name << ": " << t.error().text;
    EXPECT_EQ(cells(*t), c.rows) << c.name;
  }
  // Fed a byte at a time, the same table: state carries over every piece.
  const std::string text =
      "\xEF\xBB\xBF"
      "a,b\r\n\"x,\"\"y\"\"\r\nz\",2\r\n";
  DataTable t;
  // Pieces of one byte split the byte order mark, the CRLF pairs and the doubled quotes, so the
  // reader has to remember where it stood between calls. It fills `t` by reference.
  CsvReader reader(t);
  // The view covers one loop variable and is valid for this call alone, so the reader must copy
  // what it wants to keep.
  for (char ch : text) ASSERT_TRUE(reader.feed(std::string_view(&ch, 1)));
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(t.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cells(t), (Rows{{"x,\"y\"\r\nz", "2"}}));
}

TEST(Csv, BadFilesNameTheRowAndLine) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"a,b\n1,2\n3\n", "row 2 (line 3): 1 field where the header has 2"},
      {"a,b\n1,2,3\n", "row 1 (line 2): more fields than the header's 2"},
      {"a,b\n\"x\ny\",1\n\"open,2\n", "row 2 (line 4): a quoted field is not closed"},
      {"a,b\n\"x\"y,1\n", "row 1 (line 2): column 1: text after a closing quote"},
      {"a,,c\n", "header (line 1): column 2 has no name"},
      {"a,a\n", "header (line 1): column \"a\" twice"},
      {"", "no header row"},
  };
  for (const Case& c : cases) {
    auto t = parseCsv(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_NE(t.error().text.find(c.error), std::string::npos) << t.error().text;
  }
}

// The first object fixes the columns and their order. Later objects are matched by member name, so
// `name` before `id` still lands in the right cells. Numbers and booleans become their text, and
// null becomes an empty field, just like an empty string.
TEST(JsonRows, FlatObjectsBecomeRows) {
  auto t = parseJsonRows(R"([{"id": 7, "name": "a\"b", "ok": true, "none": null},
                             {"name": "c", "id": 8.5, "none": "", "ok": false}])");
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->columns, (std::vector<std::string>{"id", "name", "ok", "none"}));
  EXPECT_EQ(cells(*t), (Rows{{"7", "a\"b", "true", ""}, {"8.5", "c", "false", ""}}));

  // After the first row the members must match its set exactly: one more is refused, and so is one
  // less. Nested objects are refused too, because a cell holds plain text.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"a": 1})", "not an array of objects"},
      {R"([{"a": 1}, 2])", "row 2: not an object"},
      {R"([{"a": 1}, {"b": 2}])", "row 2: member \"b\" is no column of the first row"},
      {R"([{"a": 1, "b": 2}, {"a": 3}])", "row 2: no member \"b\""},
      {R"([{"a": {"x": 1}}])", "row 1: member \"a\": not a string"},
      {R"([{"a": 1)", "unexpected end of JSON input"},
  };
  for (const Case& c : bad) {
    auto r = parseJsonRows(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
  }
}

// Builds a source with the single column `n`, where row i holds the text of i. `add` appends one
// cell, so with one column each call completes a row.
DataSource source(DataMode mode, WhenExhausted exhausted, int rows) {
  DataSource s;
  s.name = "acc";
  s.file = "acc.csv";
  s.mode = mode;
  s.exhausted = exhausted;
  s.table.columns = {"n"};
  for (int i = 0; i < rows; ++i) s.table.add(std::to_string(i));
  return s;
}

// Moves the source into the vector; an initializer list would copy it, table included.
std::vector<DataSource> one(DataSource s) {
  std::vector<DataSource> v;
  v.push_back(std::move(s));
  return v;
}

// The two numbers after the sources are the shard and the count of shards. `pick` answers whether
// a row was found and leaves the row's index in `rows`, at the position of its source.
TEST(DataSet, ModesChooseRowsAndShardsSplitThem) {
  std::vector<std::uint32_t> rows;
  {  // per-user: user u keeps row u; past the end it stops, or wraps.
    DataSet stop(one(source(DataMode::perUser, WhenExhausted::stop, 3)), 0, 1);
    for (int pass = 0; pass < 2; ++pass)
      for (int u = 0; u < 3; ++u) {
        ASSERT_TRUE(stop.pick(u, rows));
        EXPECT_EQ(rows[0], static_cast<std::uint32_t>(u));
      }
    // Three rows serve users 0 to 2, so user 3 has none under `stop`.
    EXPECT_FALSE(stop.pick(3, rows));
    DataSet wrap(one(source(DataMode::perUser, WhenExhausted::wrap, 3)), 0, 1);
    // Wrapping takes user 4 to row 4 % 3 = 1.
    ASSERT_TRUE(wrap.pick(4, rows));
    EXPECT_EQ(rows[0], 1u);
    // `used` counts distinct rows and `taken` counts successful picks: two passes of three users
    // give 3 and 6. The refused pick for user 3 adds to neither.
    EXPECT_EQ(stop.usage()[0].used, 3u);
    EXPECT_EQ(stop.usage()[0].taken, 6u);
  }
  {  // per-pass: each pass the next row; circular: the same, round and round.
    DataSet perPass(one(source(DataMode::perPass, WhenExhausted::stop, 2)), 0, 1);
    // The circular source is also given `stop`, yet it goes on past its last row.
    DataSet circular(one(source(DataMode::circular, WhenExhausted::stop, 2)), 0, 1);
    std::vector<std::uint32_t> seen, round;
    while (perPass.pick(0, rows)) seen.push_back(rows[0]);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(circular.pick(0, rows));
      round.push_back(rows[0]);
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(round, (std::vector<std::uint32_t>{0, 1, 0, 1, 0}));
  }
  {  // Four shards of a per-pass source of 10 rows: every row once in all, none twice.
    // A multiset keeps repeats: its size shows how many picks succeeded, and a plain set of the
    // same size shows that no row came twice.
    std::multiset<std::uint32_t> all;
    for (int shard = 0; shard < 4; ++shard) {
      DataSet d(one(source(DataMode::perPass, WhenExhausted::stop, 10)), shard, 4);
      // 10 rows over 4 shards leave a remainder of 2, so shards 0 and 1 own three rows (0, 4, 8
      // and 1, 5, 9) and the other two own two.
      EXPECT_EQ(d.ownRows(d.sources()[0]), shard < 2 ? 3u : 2u);
      while (d.pick(shard, rows)) {
        EXPECT_EQ(rows[0] % 4, static_cast<std::uint32_t>(shard));
        all.insert(rows[0]);
      }
    }
    EXPECT_EQ(all.size(), 10u);
    EXPECT_EQ(std::set<std::uint32_t>(all.begin(), all.end()).size(), 10u);
    // Per-user in shard 1 of 4: users 1, 5, 9 take rows 1, 5, 9; wrapping stays in the shard.
    DataSet d(one(source(DataMode::perUser, WhenExhausted::wrap, 10)), 1, 4);
    // User 13 is the fourth user of shard 1, which owns three rows, so it comes round to the first
    // of them, row 1. Wrapping over all ten rows would give row 3, which belongs to shard 3.
    for (auto [user, row] : {std::pair{1, 1u}, {5, 5u}, {9, 9u}, {13, 1u}}) {
      ASSERT_TRUE(d.pick(user, rows));
      EXPECT_EQ(rows[0], row) << user;
    }
  }
}

TEST(DataSubstitution, ValuesGoInAsTheyStandOrEncodedWhereTheyMustBe) {
  DataSource s;
  s.name = "acc";
  s.file = "acc.csv";
  s.table.columns = {"email", "pw"};
  // Two columns and two calls of `add` make one row, the row 0 that `pass.rows` selects below.
  s.table.add("jo+x@example.org");
  s.table.add("a b&c");
  DataSet data(one(std::move(s)), 0, 1);
  scenario::HARex h;
  h.Log.Entries.resize(1);
  auto plan = makeSessionPlan(h, &data);
  ASSERT_TRUE(plan);
  Pass pass;
  pass.rows = {0};
  // The place decides the encoding. In a URL the path takes the value as it stands while the query
  // gets it percent-encoded, a form is encoded throughout, and `asIs` changes nothing.
  // Placeholders that name no source with a column, such as `{{other}}` and `{{acc}}`, stay in the
  // text.
  struct Case {
    std::string text;
    Place place;
    std::string sent;
  } cases[] = {
      {"/u/{{acc.email}}?e={{acc.email}}&{{other}}", Place::url,
       "/u/jo+x@example.org?e=jo%2Bx%40example.org&{{other}}"},
      {"e={{acc.email}}&p={{acc.pw}}", Place::form, "e=jo%2Bx%40example.org&p=a%20b%26c"},
      {R"({"e":"{{acc.email}}","p":"{{acc.pw}}","x":"{{acc}}"})", Place::asIs,
       R"({"e":"jo+x@example.org","p":"a b&c","x":"{{acc}}"})"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(substitute(c.text, *plan, pass, out, c.place));
    EXPECT_EQ(out, c.sent);
  }
  // Parameters after the media type, such as the charset, do not affect the choice.
  EXPECT_EQ(bodyPlace("application/x-www-form-urlencoded; charset=UTF-8"), Place::form);
  EXPECT_EQ(bodyPlace("application/json"), Place::asIs);

  // A request naming a column the source lacks ends the start-up, naming file and column.
  h.Log.Entries[0].Request.PostData.Text = "e={{acc.emial}}";
  // Column names are checked while the plan is made, before any substitution, so the plan has to
  // be built again for the changed entry.
  auto bad = makeSessionPlan(h, &data);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().text,
      "acc.csv: no column \"emial\" (entry 1 names {{acc.emial}}; the columns are email, pw)");
}

TEST(DataSources, LoadRelativeToTheScenarioAndRefuseBadSpecs) {
  testkit::TempDir dir;
  // No scenario is written at this path; its directory is what `acc.csv` is resolved against.
  const std::string scenarioPath = (dir.path() / "s.har").string();
  testkit::writeAll(dir.file("acc.csv"), "email\na@x\n");
  testkit::writeAll(dir.file("empty.csv"), "email\n");
  testkit::writeAll(dir.file("o.json"), R"([{"id": 1}, {"id": 2}])");
  std::map<std::string, scenario::DataSpec> specs{{"acc", {"acc.csv", "per-pass", "wrap"}}};
  // The second argument gives sources by name and file alone, so `orders` brings no mode and shows
  // the default.
  auto loaded =
      loadDataSources(specs, {{"orders", (dir.path() / "o.json").string()}}, scenarioPath, {});
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].table.rows(), 1u);
  EXPECT_EQ((*loaded)[0].mode, DataMode::perPass);
  EXPECT_EQ((*loaded)[1].name, "orders");
  EXPECT_EQ((*loaded)[1].mode, DataMode::perUser);  // the default
  EXPECT_EQ((*loaded)[1].table.rows(), 2u);

  // A spec lists file, mode and what happens when the rows run out; an empty string leaves that
  // part unset. Each case spoils one part, so the message can be tied to it.
  struct Case {
    scenario::DataSpec spec;
    std::string error;
  } cases[] = {
      {{"empty.csv", "", ""}, "empty.csv: no rows"},
      {{"nothing.csv", "", ""}, "nothing.csv: No such file or directory"},
      {{"acc.csv", "each", ""}, "data source \"acc\": mode \"each\" is none of"},
      {{"acc.csv", "random", "wrap"}, "exhausted is for per-user and per-pass sources"},
      {{"acc.csv", "per-pass", "again"}, "exhausted \"again\" is neither stop nor wrap"},
      {{"", "", ""}, "no file (give \"file\" or -data acc=FILE)"},
  };
  for (const Case& c : cases) {
    auto r = loadDataSources({{"acc", c.spec}}, {}, scenarioPath, {});
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace kestrun::session
