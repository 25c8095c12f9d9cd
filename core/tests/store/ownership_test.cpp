// The list of table writers in store/schema.h is true: every statement in the core's sources that writes a
// table comes from a module listed for it, every listed module writes it, and the list names the tables the
// schema makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "store/schema.h"

namespace vorlane::store {
namespace {

namespace fs = std::filesystem;
using Writers = std::map<std::string, std::set<std::string>>;  // table -> modules

const fs::path kCore = fs::path(VL_SOURCE_DIR) / "core";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "//   table: module, module (why)" lines below "// Writers:".
Writers listed() {
  Writers out;
  std::istringstream in(read(kCore / "store" / "schema.h"));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "// Writers:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    static const std::regex entry(R"(//   (\w+): (.*))");
    std::smatch m;
    if (!std::regex_match(line, m, entry)) break;
    auto& mods = out[m[1]];
    static const std::regex module(R"((?:^|, )(\w+))");
    const std::string rest = std::regex_replace(m[2].str(), std::regex(R"( \([^)]*\))"), "");
    for (std::sregex_iterator it(rest.begin(), rest.end(), module), end; it != end; ++it) mods.insert((*it)[1]);
  }
  return out;
}

bool comment(const std::string& line) {
  const auto at = line.find_first_not_of(" \t");
  return at != std::string::npos && line.compare(at, 2, "//") == 0;
}

// The tables each module's statements write, read from its sources with comment lines left out. The
// schema's script (definitions, seeds, migrations, triggers) is read apart, as "schema": it writes tables
// of earlier versions too.
Writers found(std::map<std::string, std::string>& where) {
  static const std::regex write(
      R"(\b(?:INSERT(?:\s+OR\s+[A-Z]+)?\s+INTO|REPLACE\s+INTO|UPDATE(?:\s+OR\s+[A-Z]+)?|DELETE\s+FROM)\s+(\w+))");
  Writers out;
  for (const auto& dir : fs::directory_iterator(kCore)) {
    const std::string module = dir.path().filename();
    if (!dir.is_directory() || module == "tests") continue;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      const auto ext = file.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string writer = file.path() == kCore / "store" / "schema.cpp" ? "schema" : module;
      std::istringstream in(read(file.path()));
      std::string code;
      for (std::string line; std::getline(in, line);)
        if (!comment(line)) code += line + "\n";
      for (std::sregex_iterator it(code.begin(), code.end(), write), end; it != end; ++it) {
        const std::string table = (*it)[1];
        if (table == "OF" || table == "SET") continue;  // a trigger's "UPDATE OF", an upsert's "DO UPDATE SET"
        out[table].insert(writer);
        where.try_emplace(table + " " + writer, file.path().filename().string());
      }
    }
  }
  return out;
}

TEST(TableWriters, EveryWriteComesFromAListedModuleAndTheListIsExact) {
  const Writers list = listed();
  ASSERT_FALSE(list.empty()) << "no writers list in store/schema.h";
  std::map<std::string, std::string> where;
  const Writers writes = found(where);
  for (const auto& [table, modules] : writes) {
    const auto it = list.find(table);
    for (const auto& m : modules)
      EXPECT_TRUE(m == "schema" || (it != list.end() && it->second.contains(m)))
          << m << " writes " << table << " (" << where[table + " " + m] << ") but is not listed for it";
  }
  for (const auto& [table, modules] : list) {
    const auto it = writes.find(table);
    // The store writes some of its tables by the schema's triggers alone.
    const auto writes_it = [&](const std::string& m) {
      return it != writes.end() && (it->second.contains(m) || (m == "store" && it->second.contains("schema")));
    };
    for (const auto& m : modules)
      EXPECT_TRUE(writes_it(m)) << m << " is listed for " << table << " but never writes it";
  }

  auto conn = open(":memory:");
  ASSERT_TRUE(conn) << conn.error().display();
  const auto tables = conn->query<std::string>(
      "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'virtual') "
      "AND name NOT LIKE 'sqlite_%'");  // an FTS table's own shadow tables are written through it
  ASSERT_TRUE(tables);
  std::set<std::string> named;
  for (const auto& [table, _] : list) named.insert(table);
  EXPECT_EQ(std::set<std::string>(tables->begin(), tables->end()), named);
}

}  // namespace
}  // namespace vorlane::store
