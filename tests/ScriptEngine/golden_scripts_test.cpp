// Golden script tests: every tests/scripts/<area>/name.prg runs through TDB3Engine from
// its own directory, with standard input taken from name.in (empty when absent), and
// what it prints must equal name.out byte for byte. An error that ends the run must be
// named by name.err ("ClassName: message" and a line end); without name.err the run
// must end normally. The host program's end-to-end test runs the same files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptEngine/uDB3Engine.h"
#include "classlib/Console.h"
#include "classlib/StdIn.h"
#include "classlib/StdOut.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> find_scripts() {
  std::vector<std::string> found;
  fs::path root = fs::path(QM_SOURCE_DIR) / "tests" / "scripts";
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".prg") {
      fs::path out = entry.path();
      out.replace_extension(".out");
      if (fs::exists(out)) found.push_back(fs::relative(entry.path(), root).string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

class GoldenScript : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenScript, OutputMatches) {
  fs::path prg = fs::path(QM_SOURCE_DIR) / "tests" / "scripts" / GetParam();
  fs::path base = prg;
  base.replace_extension();
  std::string want = read_file(base.string() + ".out");
  std::string want_err =
      fs::exists(base.string() + ".err") ? read_file(base.string() + ".err") : std::string();
  std::string input =
      fs::exists(base.string() + ".in") ? read_file(base.string() + ".in") : std::string();

  fs::path old_dir = fs::current_path();
  fs::current_path(prg.parent_path());
  std::string got;
  // Lines that the evaluator writes straight to standard output land in the same
  // capture, in order with the engine's output.
  StdOut::SetSink([&got](std::string_view s) { got.append(s); });
  StdIn::SetSourceText(input);
  Console::SetTerminal(false);
  std::string got_err;
  {
    TDB3Engine engine(nullptr);
    engine.SETONOUTPUT([](const std::string& s) { StdOut::Write(s); });
    try {
      engine.RUNFILE(prg.filename().string());
    } catch (const Exception& e) {
      got_err = std::string(e.ClassName()) + ": " + e.Message() + "\n";
    }
  }
  StdOut::SetSink(nullptr);
  StdIn::ResetSource();
  Console::SetTerminal(std::nullopt);
  fs::current_path(old_dir);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_err, want_err);
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Scripts, GoldenScript, ::testing::ValuesIn(find_scripts()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenScript);

}  // namespace
