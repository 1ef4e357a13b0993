/*
 * Pins how JSON text becomes agent settings, first through decodeConfigJson on strings in memory,
 * then through loadConfigFile on real paths. The decoding tests walk tables of accepted and
 * rejected texts and compare settings or a part of the error. The loading tests share a fixture
 * that gives each test a directory of its own, and they cover missing and irregular files, the
 * size cap and leaked descriptors.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quellmor/config.hpp"

namespace quellmor {
namespace {

namespace fs = std::filesystem;

// The defaults are what a setting holds when the text never sets it, so an empty initialiser in a
// row means that nothing was set.
struct Expected {
  std::string controlUrl;
  std::string nodeId;
  std::int64_t interval = 0;
  std::int64_t timeout = 0;
};

struct AcceptedCase {
  std::string text;
  Expected expected;
};

// Compares two text and two integer settings only. The other text fields are covered by
// FillsEveryTextField.
void expectConfig(const ConfigFileSettings& config, const Expected& expected) {
  EXPECT_EQ(config.ControlURL, expected.controlUrl);
  EXPECT_EQ(config.NodeID, expected.nodeId);
  EXPECT_EQ(config.IntervalSec, expected.interval);
  EXPECT_EQ(config.TimeoutSec, expected.timeout);
}

TEST(ConfigFileDecode, AcceptsTheFileForms) {
  const std::vector<AcceptedCase> cases = {
      {R"({"control_url":"http://127.0.0.1:8080","node_id":"n-1","interval":45})",
       {"http://127.0.0.1:8080", "n-1", 45, 0}},
      {R"({"interval":0,"timeout":-1})", {"", "", 0, -1}},
      {R"({"interval":-9223372036854775808,"timeout":9223372036854775807})",
       {"", "", INT64_MIN, INT64_MAX}},
      {" \r\n\t{\"node_id\":\"n\"} trailing text {{{ \xff", {"", "n", 0, 0}},
      {R"({"node_id":"n"}{"node_id":"m"})", {"", "n", 0, 0}},
      {R"({"unknown":[1,{"node_id":"x"}],"node_id":"n","nested":{"interval":"bad"}})",
       {"", "n", 0, 0}},
      {R"({"Control_Url":"u","NODE_ID":"n","Interval":3,"TIMEOUT":4})", {"u", "n", 3, 4}},
      {R"({"node_id":"a","NODE_ID":"b","interval":1,"interval":2})", {"", "b", 2, 0}},
      {R"({"node_id":"a","node_id":null,"interval":5,"interval":null,"control_url":null})",
       {"", "a", 5, 0}},
      {R"({"n\u006fde_id":"\u00e9\"x"})", {"", "\xc3\xa9\"x", 0, 0}},
      {"null", {}},
      {"null trailing", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = decodeConfigJson(c.text);
    ASSERT_TRUE(config.ok()) << config.error();
    expectConfig(*config, c.expected);
  }
}

TEST(ConfigFileDecode, FillsEveryTextField) {
  const auto config = decodeConfigJson(
      R"({"control_url":"1","node_id":"2","node_secret":"3","province":"4","city":"5",)"
      R"("public_ip":"6","proxy_user":"7","proxy_pass":"8","frp_server_id":"9"})");
  ASSERT_TRUE(config.ok()) << config.error();
  // Each key was given a different digit, so a key stored in the wrong field shows up as a digit
  // out of place.
  const std::vector<std::string> fields = {
      config->ControlURL, config->NodeID,    config->NodeSecret, config->Province,   config->City,
      config->PublicIP,   config->ProxyUser, config->ProxyPass,  config->FRPServerID};
  EXPECT_EQ(fields, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

// LONG S is U+017F, the bytes c5 bf. The literal is split after them because a hex escape takes in
// every hex digit that follows, and the e and c of "ecret" would be read as part of it.
TEST(ConfigFileDecode, MatchesKeysUnderSimpleCaseFolding) {
  // LONG S folds onto s.
  const auto config = decodeConfigJson(
      "{\"node_\xc5\xbf"
      "ecret\":\"x\"}");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->NodeSecret, "x");
}

struct RejectedCase {
  std::string text;
  std::string error;  // a part of the error text
};

TEST(ConfigFileDecode, DiscardsTheWholeFileOnAnyError) {
  // An integer field takes a plain integer literal: 1e2 is refused although it equals 100, and
  // 9223372036854775808 is one above the 64-bit maximum. The first row has a good control_url
  // ahead of the bad interval, and the result is still an error, not partial settings. A byte
  // order mark is refused as an invalid character, not skipped.
  const std::vector<RejectedCase> cases = {
      {R"({"control_url":"http://127.0.0.1:8080","interval":"30"})",
       "cannot unmarshal string into field interval of type int64"},
      {R"({"interval":1.5})", "field interval"},
      {R"({"timeout":1e2})", "field timeout"},
      {R"({"interval":9223372036854775808})", "field interval"},
      {R"({"interval":true})", "field interval"},
      {R"({"city":5})", "cannot unmarshal number into field city of type string"},
      {R"({"node_id":{}})", "field node_id"},
      {R"({"proxy_pass":["x"]})", "field proxy_pass"},
      {R"(["control_url"])", "cannot unmarshal array into value of type Config"},
      {R"("text")", "into value of type Config"},
      {"42", "into value of type Config"},
      {"true", "into value of type Config"},
      {"", "unexpected end"},
      {" \n\t\r ", "unexpected end"},
      {"\xef\xbb\xbf{\"node_id\":\"n\"}", "invalid character"},
      {R"({"node_id":"n",})", "invalid character"},
      {R"({"node_id":"n")", "unexpected end"},
      {"{\"node_id\":\"a\nb\"}", "in string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = decodeConfigJson(c.text);
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
  }
}

TEST(ConfigFileDecode, KeepsSecretsOutOfErrors) {
  // The secret stands both in its own field and as the wrongly typed interval that causes the
  // error, so neither value may be quoted in the message.
  const auto config =
      decodeConfigJson(R"({"node_secret":"s3cr3t-value","interval":"s3cr3t-value"})");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().find("s3cr3t"), std::string::npos) << config.error();
}

class ConfigFileLoad : public testing::Test {
protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(testing::TempDir()) / (std::string("config_file_") + info->name());
    // Clears what an earlier run may have left if it ended before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the path so that a call can be passed straight to loadConfigFile. Binary mode keeps
  // the bytes as given, with no line-end conversion on Windows, and the temporary stream is closed
  // at the end of its statement, before the file is read.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(ConfigFileLoad, ReadsTheFile) {
  const auto config = loadConfigFile(
      write("quellmor.json", "{\"control_url\":\"http://127.0.0.1:1\",\"interval\":45}\n"));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->ControlURL, "http://127.0.0.1:1");
  EXPECT_EQ(config->IntervalSec, 45);
}

TEST_F(ConfigFileLoad, ReportsAMissingFileWithTheSystemsText) {
  const std::string path = (dir_ / "absent.json").string();
  const auto config = loadConfigFile(path);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(), "open " + path + ": No such file or directory");
}

TEST_F(ConfigFileLoad, ReportsADirectoryAsUnreadable) {
  const auto config = loadConfigFile(dir_.string());
  ASSERT_FALSE(config.ok());
  // Only the path is looked for here; the exact wording for a directory is pinned by the test for
  // non-Windows systems below.
  EXPECT_NE(config.error().find(dir_.string()), std::string::npos) << config.error();
}

TEST_F(ConfigFileLoad, RejectsEmptyAndByteOrderMarkedFiles) {
  EXPECT_FALSE(loadConfigFile(write("empty.json", "")).ok());
  // The text after the mark is a valid empty object, so the mark alone causes the refusal.
  EXPECT_FALSE(loadConfigFile(write("bom.json", "\xef\xbb\xbf{}")).ok());
}

#ifndef _WIN32
TEST_F(ConfigFileLoad, RefusesWhatIsNotARegularFileWithoutWaiting) {
  // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test.
  // /dev/zero is the opposite case, a source that never ends.
  const std::string fifo = (dir_ / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.string()}) {
    SCOPED_TRACE(path);
    const auto config = loadConfigFile(path);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), "open " + path + ": not a regular file");
  }
}
#endif

TEST_F(ConfigFileLoad, ReadsNoFurtherThanTheSizeCap) {
  // 1 << 20 is 1048576, the number that the error text below spells out.
  const std::size_t cap = std::size_t{1} << 20;
  const std::string object = R"({"node_id":"n"})";
  {
    // The first value ends early: what follows, however large, is never read.
    const std::string path = write("long.json", object);
    fs::resize_file(path, std::uintmax_t{1} << 28);
    const auto config = loadConfigFile(path);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->NodeID, "n");
  }
  {
    // The closing brace lies beyond the cap: the file has 1 + 1048586 + 1 = 1048588 bytes. Read in
    // full it would be a valid empty object, so the error comes from the cap alone.
    const std::string path = write("endless.json", "{" + std::string(cap + 10, ' ') + "}");
    const auto config = loadConfigFile(path);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(),
              "read " + path + ": no complete JSON value in its first 1048576 bytes");
  }
  {
    // Spaces after the opening brace pad the object to the cap exactly. It has 15 characters, so 1
    // + (1048576 - 15) + 14 gives 1048576, and the closing brace is the last byte that may be
    // read.
    const std::string path =
        write("fits.json", "{" + std::string(cap - object.size(), ' ') + object.substr(1));
    ASSERT_EQ(fs::file_size(path), cap);
    const auto config = loadConfigFile(path);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->NodeID, "n");
  }
}

// The iterator's own descriptor may be counted too, but it is so in both calls and drops out of
// the comparison.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(ConfigFileLoad, ClosesTheFileOnEveryPath) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptors are counted through /proc/self/fd";
#endif
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd to count descriptors";
  // One path for each way out: a good file, a wrong type, a truncated object and a directory.
  const std::vector<std::string> paths = {write("good.json", "{\"node_id\":\"n\"}"),
                                          write("bad.json", "{\"interval\":\"30\"}"),
                                          write("broken.json", "{"), dir_.string()};
  const std::size_t before = openDescriptors();
  // Repeating makes a leak plain: one descriptor lost on a single path adds 20 to the count.
  for (int round = 0; round < 20; ++round) {
    for (const auto& path : paths) (void)loadConfigFile(path);
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace quellmor
