/*
 * Tests read_origin_record and compare_configured_origin. read_origin_record takes a handle to an
 * origins directory, an export name and a host directory, and reads a JSON record with "source"
 * and "remote" members. It is expected to return the remote only when the source names the host
 * directory. compare_configured_origin checks git's printed origin URL against a recorded remote.
 * The fixture builds a fresh root holding host/proj, host/other and origins, with origins held
 * open; each test writes one record and checks either the returned remote or the exact refusal
 * message and its kind.
 */
#include "policy/origin_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "repo_fixture.hpp"
#include "support/unique_fd.hpp"
#include "temp_root_fixture.hpp"

namespace {

using policy::compare_configured_origin;
using policy::read_origin_record;
using policy::RefusalKind;
using namespace policy_rules_test;

// The library's messages are compared verbatim, so any change to their wording has to be repeated
// here.
constexpr char k_corrupt[] = "recorded origin is corrupt; re-run `quarro`";
constexpr char k_missing[] = "no recorded origin for this export; re-run `quarro` from the project";
constexpr char k_changed[] = "the export changed since the remote was recorded; re-run `quarro`";
constexpr char k_invalid_name[] = "invalid export name; re-run `quarro`";
constexpr char k_remote[] = "git@github.com:octo/hello.git";

// An origins directory with its handle, and a host directory the records name.
class OriginRecord : public TempRootTest {
protected:
    // host/other exists so that a record can name a real directory that is not the host one; root_
    // comes from TempRootTest.
    void SetUp() override {
        host_ = root_ + "/host/proj";
        ASSERT_TRUE(make_directories(host_).ok());
        ASSERT_TRUE(make_directories(root_ + "/host/other").ok());
        ASSERT_TRUE(make_directories(root_ + "/origins").ok());
        // Records are looked up through this directory handle, never by a path built from root_.
        origins_.reset(::open((root_ + "/origins").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(origins_.valid());
    }

    void record(const std::string& name, const std::string& content) {
        ASSERT_TRUE(write_file(root_ + "/origins/" + name, content).ok());
    }

    // Values are pasted in without JSON escaping, so source and remote must hold no quote or
    // backslash.
    std::string json_record(const std::string& source, const std::string& remote) {
        return "{\"source\":\"" + source + "\",\"remote\":\"" + remote + "\"}\n";
    }

    void expect_refusal(std::string_view name, const std::string& message) {
        const auto result = read_origin_record(origins_.get(), name, host_);
        // The streamed *result is evaluated only when the assertion fails, that is, only when
        // result does hold a value.
        ASSERT_FALSE(result.ok()) << "accepted " << *result;
        EXPECT_EQ(result.error().message, message);
        EXPECT_EQ(result.error().kind, RefusalKind::error);
    }

    std::string host_;
    support::UniqueFd origins_;
};

TEST_F(OriginRecord, ReturnsTheRecordedRemote) {
    record("proj", json_record(host_, k_remote));
    const auto remote = read_origin_record(origins_.get(), "proj", host_);
    ASSERT_TRUE(remote.ok()) << remote.error().message;
    EXPECT_EQ(*remote, k_remote);
}

// The remote comes first, an unknown array member sits between, and the source has a trailing
// slash; all three are expected to be tolerated.
TEST_F(OriginRecord, IgnoresOtherMembersAndTheirOrder) {
    record("proj", "{\"remote\":\"" + std::string(k_remote) + "\",\"extra\":[1,2],\"source\":\"" +
                       host_ + "/\"}");
    const auto remote = read_origin_record(origins_.get(), "proj", host_);
    ASSERT_TRUE(remote.ok()) << remote.error().message;
    EXPECT_EQ(*remote, k_remote);
}

// The recorded source is a link whose target is host_, so the link has to be resolved before the
// comparison.
TEST_F(OriginRecord, ASourceThatIsALinkToTheHostDirectoryMatches) {
    ASSERT_TRUE(make_symlink(host_, root_ + "/via-link").ok());
    record("proj", json_record(root_ + "/via-link", k_remote));
    const auto remote = read_origin_record(origins_.get(), "proj", host_);
    ASSERT_TRUE(remote.ok()) << remote.error().message;
    EXPECT_EQ(*remote, k_remote);
}

// root_/gone/./x/ reduces to root_/gone/x once the "." and the trailing slash are dropped, which
// equals the host argument.
TEST_F(OriginRecord, AMissingSourceIsComparedLexically) {
    // Neither path exists: both fall back to their lexical normal form.
    record("proj", json_record(root_ + "/gone/./x/", k_remote));
    const auto remote = read_origin_record(origins_.get(), "proj", root_ + "/gone/x");
    ASSERT_TRUE(remote.ok()) << remote.error().message;
}

TEST_F(OriginRecord, ARecordForAnotherDirectoryIsRefused) {
    record("proj", json_record(root_ + "/host/other", k_remote));
    expect_refusal("proj", k_changed);
}

TEST_F(OriginRecord, AnEmptyRemoteIsRefused) {
    record("proj", json_record(host_, ""));
    expect_refusal("proj", "the export has no origin remote");
}

TEST_F(OriginRecord, AMissingRecordIsRefused) {
    expect_refusal("proj", k_missing);
}

// The link points at a valid record for host_, so the refusal can only come from the record itself
// being a link.
TEST_F(OriginRecord, ARecordThatIsASymbolicLinkIsCorruptEvenToAValidRecord) {
    record("real", json_record(host_, k_remote));
    ASSERT_TRUE(make_symlink(root_ + "/origins/real", root_ + "/origins/proj").ok());
    expect_refusal("proj", k_corrupt);
}

// A name that exists only as a broken link is expected to give the corrupt message, not the
// missing one.
TEST_F(OriginRecord, ADanglingSymbolicLinkIsCorruptNotMissing) {
    ASSERT_TRUE(make_symlink(root_ + "/origins/nothing", root_ + "/origins/proj").ok());
    expect_refusal("proj", k_corrupt);
}

TEST_F(OriginRecord, ADirectoryInPlaceOfTheRecordIsCorrupt) {
    ASSERT_TRUE(make_directories(root_ + "/origins/proj").ok());
    expect_refusal("proj", k_corrupt);
}

// Covers empty text, non-JSON, a non-object, each member missing, a non-string or null member,
// trailing text and an invalid UTF-8 byte.
TEST_F(OriginRecord, RecordsOfTheWrongShapeAreCorrupt) {
    const std::string remote(k_remote);
    const std::vector<std::string> contents = {
        "",
        "not json",
        "[1,2]",
        "\"s\"",
        "{\"source\":\"" + host_ + "\"}",
        "{\"remote\":\"" + remote + "\"}",
        "{\"source\":1,\"remote\":\"r\"}",
        "{\"source\":\"" + host_ + "\",\"remote\":null}",
        "{\"source\":\"" + host_ + "\",\"remote\":\"r\"} trailing",
        "{\"source\":\"" + host_ + "\",\"remote\":\"\xff\"}",
    };
    // write_file truncates, so each iteration's record fully replaces the one before it.
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        record("proj", content);
        expect_refusal("proj", k_corrupt);
    }
}

// A valid proj record exists, so each refusal has to come from the name check alone.
TEST_F(OriginRecord, InvalidExportNamesAreRefusedBeforeAnyFileIsOpened) {
    record("proj", json_record(host_, k_remote));
    for (const std::string_view name : {"", "a/b", "/proj", "proj/", ".", ".."}) {
        SCOPED_TRACE(std::string(name));
        expect_refusal(name, k_invalid_name);
    }
}

TEST_F(OriginRecord, ANameHoldingANulByteIsCorrupt) {
    record("proj", json_record(host_, k_remote));
    // A six-byte view with a NUL after "proj" must not be read as "proj"; it is expected to be
    // refused as corrupt, not as an invalid name.
    expect_refusal(std::string_view("proj\0x", 6), k_corrupt);
}

TEST_F(OriginRecord, DotDotCannotLeaveTheOriginsDirectory) {
    // A record beside the origins directory is out of reach.
    record("../proj", json_record(host_, k_remote));
    // "../proj" places a valid record at root_/proj, beside origins; looking up ".." is still
    // refused as an invalid name.
    expect_refusal("..", k_invalid_name);
}

// output is the raw text git prints for the origin URL; an empty refusal means the output is
// accepted.
struct ConfiguredCase {
    std::string output;
    std::optional<std::string> refusal;  // absent: accepted
};

class ConfiguredOrigin : public testing::TestWithParam<ConfiguredCase> {};

TEST_P(ConfiguredOrigin, IsComparedWithTheRecordedRemote) {
    const auto result = compare_configured_origin(GetParam().output, k_remote);
    if (!GetParam().refusal) {
        EXPECT_TRUE(result.ok()) << result.error().message;
        return;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, *GetParam().refusal);
    EXPECT_EQ(result.error().kind, RefusalKind::error);
}

const std::string k_differs =
    "remote.origin.url differs from the origin recorded for this export; the bridge pushes only "
    "to the recorded origin (the human accepts a new one with `quarro --bridge --accept-origin`)";

// Leading and trailing line feeds are tolerated, but a carriage return or a space changes the URL.
// Two URL lines are refused even when they are equal.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfiguredOrigin,
    testing::Values(ConfiguredCase{"git@github.com:octo/hello.git\n", std::nullopt},
                    ConfiguredCase{"git@github.com:octo/hello.git", std::nullopt},
                    ConfiguredCase{"\n\ngit@github.com:octo/hello.git\n\n", std::nullopt},
                    ConfiguredCase{"", "the repository has no origin remote"},
                    ConfiguredCase{"\n", "the repository has no origin remote"},
                    ConfiguredCase{"git@github.com:octo/hello.git\ngit@github.com:octo/hello.git\n",
                                   "the repository has more than one origin URL"},
                    ConfiguredCase{"git@github.com:octo/hello.git\ngit@github.com:evil/hello.git\n",
                                   "the repository has more than one origin URL"},
                    ConfiguredCase{"git@github.com:octo/hello.git\r\n", k_differs},
                    ConfiguredCase{" git@github.com:octo/hello.git\n", k_differs},
                    ConfiguredCase{"git@github.com:evil/hello.git\n", k_differs}));

}  // namespace
