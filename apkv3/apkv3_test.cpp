/*
 * Tests the container, the package writer and reader, the index with its signatures, and the
 * command-line tool. One group compares results with reference files from a directory set at build
 * time and is skipped when that directory is absent; Hello rebuilds the contents of two of those
 * packages in memory. The other tests make their own input, either as hand-written blocks and
 * values or as a directory tree in a Scratch directory that goes through the tool. Refusals are
 * mostly checked by their exact error text, so rewording a message breaks tests here.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "apkv3/adb.h"
#include "apkv3/index.h"
#include "apkv3/package.h"
#include "apkv3/schema.h"
#include "apkv3/version.h"

namespace apkv3 {
namespace {

namespace fs = std::filesystem;

// Set by the build as a macro. A path that does not exist is fine: the tests that need it are
// skipped.
const fs::path kReference = TOVRA_APK_REFERENCE;
// A fixed time for both the mtime and the build time in Hello, so that the bytes do not depend on
// the clock.
constexpr uint64_t kStamp = 1767323045;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test body itself. FORMAT.md serves as the sign that the directory is there.
#define SKIP_WITHOUT_REFERENCE()                                \
  if (!fs::exists(kReference / "FORMAT.md"))                    \
  GTEST_SKIP() << "no apk v3 reference files at " << kReference \
               << " (configure with -DTOVRA_APK_REFERENCE=DIR)"

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A failure is recorded but does not stop the test, and the caller then gets whatever was read.
// The message after EXPECT_FALSE is evaluated only on failure, so error is never dereferenced
// while empty.
AdbFile Read(const fs::path& path) {
  std::string bytes;
  AdbFile file;
  Error error = ReadAdbFile(path.string(), bytes, file);
  EXPECT_FALSE(error) << *error;
  return file;
}

// Removes only the envelope, for comparisons that should not depend on how the file was
// compressed.
std::string Plain(const fs::path& path) {
  std::string plain;
  Error error = Decompress(Slurp(path), plain);
  EXPECT_FALSE(error) << *error;
  return plain;
}

TEST(ApkReader, ReferenceTreesAsApkShowsThem) {
  SKIP_WITHOUT_REFERENCE();
  for (const char* name :
       {"hello/hello-1.0.0-r1.apk", "hello2/hello-1.0.0-r2.apk", "feed/mipsel_24kc/packages.adb"}) {
    SCOPED_TRACE(name);
    AdbFile file = Read(kReference / name);
    // The expected text lies beside each file under the same name with ".dump" added.
    EXPECT_EQ(DumpTree(file, {}), Slurp(kReference / (std::string(name) + ".dump")));
    // The list also holds an index, and CheckPackage is meant for packages alone.
    if (file.schema == kSchemaPackage) {
      Error error = CheckPackage(file);
      EXPECT_FALSE(error) << *error;
    }
  }
}

// Each case damages a good package in one way and expects one exact message. Flipping a bit keeps
// the length, so the block still fits its place in the tree and only the hash gives it away. A
// changed length, like a missing block, is reported as the wrong next block.
TEST(ApkReader, RefusesAFileThatDoesNotMatchItsHashes) {
  SKIP_WITHOUT_REFERENCE();
  struct Case {
    const char* what;
    void (*change)(AdbFile&);
    const char* error;
  } cases[] = {
      {"one byte of a file changed", [](AdbFile& f) { f.data[1].content[0] ^= 1; },
       "hash mismatch: path 4 file 1"},
      {"a DATA block missing", [](AdbFile& f) { f.data.erase(f.data.begin()); },
       "ADB block error: the DATA block for path 3 file 1 is not the next one"},
      {"a DATA block too many", [](AdbFile& f) { f.data.push_back(f.data.back()); },
       "ADB block error: DATA blocks beyond the tree"},
      {"a file's length changed", [](AdbFile& f) { f.data[2].content += "x"; },
       "ADB block error: the DATA block for path 6 file 1 is not the next one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdbFile file = Read(kReference / "hello/hello-1.0.0-r1.apk");
    c.change(file);
    // Through the serialised form, as a reader meets it.
    AdbFile again;
    // The damaged file must still parse: the changes leave the block structure valid, so the
    // refusal has to come from CheckPackage and not from ParseBlocks.
    ASSERT_FALSE(ParseBlocks(SerializeBlocks(file), again));
    Error error = CheckPackage(again);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error);
  }
}

// Needs no reference files, since the input is put together by hand.
TEST(ApkReader, RefusesBlocksOutOfOrder) {
  std::string plain = "ADB.pckg";
  // The size 12 is the 4-byte block header plus the 8 payload bytes appended next. The last 4
  // zeros pad the block from 12 to 16.
  PutU32(plain, (kBlockData << 30) | 12);  // a DATA block before the ADB block
  plain.append(8, '\0');
  plain.append(4, '\0');
  AdbFile file;
  Error error = ParseBlocks(plain, file);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "ADB block error: block of type 2 out of order");
  std::string cut;
  // Seven bytes are below the minimum of 8, so Decompress refuses them before it inflates
  // anything.
  EXPECT_TRUE(Decompress("ADBd\x01\x02\x03", cut));
}

// The reference packages' trees, with the modes their README gives.
PackageContents Hello(bool second) {
  // Both variants share the directories, three files and the post-install script; the branches
  // below add what differs. The entries are not in path order, as usr/bin comes after files of
  // usr/sbin.
  const fs::path tree = kReference / (second ? "hello2/tree" : "hello/tree");
  PackageContents contents;
  contents.mtime = kStamp;
  // Captures by reference, so these helpers fill contents directly and must not outlive this call.
  auto dir = [&](const char* path, uint32_t mode) {
    contents.entries.push_back({path, Entry::Kind::kDir, {mode}, "", 0});
  };
  auto file = [&](const char* path, uint32_t mode, uint64_t inode = 0) {
    contents.entries.push_back({path, Entry::Kind::kFile, {mode}, Slurp(tree / path), inode});
  };
  dir("", 0755);
  dir("etc", 0755);
  dir("etc/hello", 0700);
  dir("etc/init.d", 0755);
  dir("usr", 0755);
  dir("usr/sbin", 0755);
  file("etc/hello/hello.ini", 0600);
  file("etc/init.d/hello", 0755);
  // The inode 7 is shared with usr/bin/hello-hard, which exists only in the second package; the
  // first has no second name for this file and passes 0.
  file("usr/sbin/hello", 0755, second ? 7 : 0);
  PackageInfo& info = contents.info;
  info.text = {{kInfoName, "hello"}, {kInfoArch, "mipsel_24kc"}, {kInfoLicense, "MIT"}};
  info.number[kInfoBuildTime] = kStamp;
  std::string depends = "ca-bundle";
  // Both packages take this script from the first one's directory.
  contents.scripts[3] = Slurp(kReference / "hello/postinst");
  if (!second) {
    info.text[kInfoVersion] = "1.0.0-r1";
    info.text[kInfoDescription] = "a test package";
    info.text[kInfoOrigin] = "hello";
    info.text[kInfoMaintainer] = "Hello <hello@example.org>";
    info.text[kInfoUrl] = "https://example.org";
    contents.scripts[4] = Slurp(kReference / "hello/prerm");
  } else {
    dir("usr/bin", 0755);
    file("usr/bin/hello-hard", 0755, 7);
    file("etc/hello/empty.conf", 0644);
    contents.entries.push_back({"usr/sbin/hello-sym", Entry::Kind::kSymlink, {0777}, "hello", 0});
    // The commit below is given as raw bytes, not as hex text: 8 + 8 + 4 make 20.
    info.text[kInfoVersion] = "1.0.0-r2";
    info.text[kInfoDescription] = "test";
    info.text[kInfoRepoCommit] = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8) +
                                 std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8) +
                                 std::string("\x01\x23\x45\x67", 4);
    info.number[kInfoProviderPriority] = 10;
    // Covers a conflict, each kind of version test and a repeated word. The repeat is passed on as
    // it stands, so the writer under test has to deal with it as the reference does.
    depends = "ca-bundle>=1 !foo bar<3 ca-bundle>=1 baz~2.1 qux=1.0 a><0123abcd";
    for (const char* provides : {"hello-any=1.0.0-r2", "virt"}) {
      Dependency dep;
      EXPECT_TRUE(ParseDependency(provides, dep));
      info.deps[kInfoProvides].push_back(dep);
    }
    info.tags = {"openwrt:x", "foo"};
    contents.replacesPriority = 5;
    contents.triggers = {"/usr/share/x", "+/etc/y"};
  }
  std::istringstream words(depends);
  std::string word;
  // Splits at spaces and keeps the order of the words.
  while (words >> word) {
    Dependency dep;
    EXPECT_TRUE(ParseDependency(word, dep)) << word;
    info.deps[kInfoDepends].push_back(dep);
  }
  return contents;
}

TEST(ApkWriter, MakesTheReferencePackagesByteForByte) {
  SKIP_WITHOUT_REFERENCE();
  for (bool second : {false, true}) {
    const fs::path reference =
        kReference / (second ? "hello2/hello-1.0.0-r2.apk" : "hello/hello-1.0.0-r1.apk");
    SCOPED_TRACE(reference);
    std::string plain;
    Error error = WritePackagePlain(Hello(second), plain);
    ASSERT_FALSE(error) << *error;
    AdbFile written;
    ASSERT_FALSE(ParseBlocks(plain, written));
    // The trees are compared first because a difference there is readable; the hex comparison then
    // covers every byte. Both work on the uncompressed form, so another zlib with other output
    // does not matter.
    EXPECT_EQ(DumpTree(written, {}), DumpTree(Read(reference), {}));
    EXPECT_EQ(Hex(plain), Hex(Plain(reference)));
  }
}

// The root directory is there but "etc" is not, so "etc/x" has no parent entry. The writer must
// refuse it rather than add the directory.
TEST(ApkWriter, RefusesATreeWithoutItsDirectories) {
  PackageContents contents;
  contents.info.text = {{kInfoName, "x"}, {kInfoVersion, "1-r0"}};
  contents.entries.push_back({"", Entry::Kind::kDir, {}, "", 0});
  contents.entries.push_back({"etc/x", Entry::Kind::kFile, {}, "x", 0});
  std::string plain;
  Error error = WritePackagePlain(contents, plain);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "path 'etc/x' has no directory of its own in the package");
}

TEST(ApkIndex, MakesTheReferenceIndexBlock) {
  SKIP_WITHOUT_REFERENCE();
  std::vector<IndexInput> inputs;
  for (const char* name : {"ca-bundle-20250419-r1.apk", "hello-1.0.0-r1.apk"}) {
    IndexInput input;
    // Both parts of the input are needed: WriteIndex records the size of bytes and takes the
    // package's values from file.
    ASSERT_FALSE(
        ReadAdbFile((kReference / "feed/mipsel_24kc" / name).string(), input.bytes, input.file));
    inputs.push_back(std::move(input));
  }
  AdbFile index;
  ASSERT_FALSE(WriteIndex(inputs, "", index));
  // Only the payload is compared, since the index built here is unsigned and the reference carries
  // a signature.
  EXPECT_EQ(Hex(index.payload), Hex(Read(kReference / "feed/mipsel_24kc/packages.adb").payload));
}

// The same index is checked once as it is and then with one thing wrong at a time: the key, the
// payload, the signature or the schema. The schema case matters because the schema id is part of
// the signed message, so a signature made for an index must not pass for a package.
TEST(ApkIndex, ReferenceSignatureVerifiesOnlyWithItsKey) {
  SKIP_WITHOUT_REFERENCE();
  struct Case {
    const char* what;
    const char* key;
    void (*change)(AdbFile&);
    SigStatus want;
  } cases[] = {
      {"its key", "keys/test-ec.pem", [](AdbFile&) {}, SigStatus::kVerified},
      {"another key", "keys/other.pem", [](AdbFile&) {}, SigStatus::kUntrusted},
      {"a byte of the index changed", "keys/test-ec.pem",
       [](AdbFile& f) { f.payload[f.payload.size() / 2] ^= 1; }, SigStatus::kUntrusted},
      {"a byte of the signature changed", "keys/test-ec.pem",
       [](AdbFile& f) { f.sigs[0].back() ^= 1; }, SigStatus::kUntrusted},
      {"another schema", "keys/test-ec.pem", [](AdbFile& f) { f.schema = kSchemaPackage; },
       SigStatus::kUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdbFile index = Read(kReference / "feed/mipsel_24kc/packages.adb");
    c.change(index);
    std::vector<SigStatus> status;
    // A signature that does not verify is no Error; the call succeeds and the answer is in status.
    ASSERT_FALSE(CheckSignatures(index, {(kReference / c.key).string()}, status));
    // Stops the test before status[0] could be read from an empty vector.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], c.want);
  }
  std::string id;
  ASSERT_FALSE(KeyId((kReference / "keys/test-ec.pem").string(), id));
  // The id is 16 bytes, shown as 32 hex digits.
  EXPECT_EQ(id, "252223bc251d2bdb1c7d406a2915a52e");
}

// A scratch directory, removed at the end of the test.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string that lives
    // until the call is done.
    std::string pattern = (fs::temp_directory_path() / "apkv3-test.XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

// The temporary stream closes at the end of its statement, so the text is on disk before the mode
// changes. Setting the mode explicitly keeps the umask from altering it.
void WriteFile(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// A new EC P-256 key pair as PEM files: DIR/NAME.key (private) and DIR/NAME.pem (public).
void MakeKey(const fs::path& dir, const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  FILE* out = std::fopen((dir / (name + ".key")).c_str(), "w");
  // Without a cipher the private key is written unencrypted, so the tool can load it without
  // asking for a passphrase.
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  out = std::fopen((dir / (name + ".pem")).c_str(), "w");
  PEM_write_PUBKEY(out, key);
  std::fclose(out);
  EVP_PKEY_free(key);
}

// Returns the status of std::system, where 0 means success; the tests only compare it with 0. The
// line goes through the shell unquoted, so paths in args must have no spaces.
int Tool(const std::string& args) {
  return std::system((std::string(TOVRA_APK_TOOL) + " " + args + " >/dev/null 2>&1").c_str());
}

// The tool from a directory to a package, a signed feed, and back to a directory.
TEST(ApkTool, PackageOfADirectoryIsTheSameTwiceAndUnpacksToIt) {
  Scratch scratch;
  const fs::path tree = scratch.dir / "tree";
  fs::create_directories(tree / "etc/x");
  fs::create_directories(tree / "usr/sbin");
  // This file gets two more names below: y is a symbolic link to it and z a hard link. Extraction
  // has to keep the two kinds apart.
  WriteFile(tree / "usr/sbin/x", "#!/bin/sh\necho x\n", fs::perms(0755));
  WriteFile(tree / "etc/x/x.ini", "secret = none\n", fs::perms(0600));
  WriteFile(tree / "etc/x/empty", "", fs::perms(0644));
  fs::permissions(tree / "etc/x", fs::perms(0700));
  fs::create_symlink("x", tree / "usr/sbin/y");
  fs::create_hard_link(tree / "usr/sbin/x", tree / "usr/sbin/z");
  WriteFile(scratch.dir / "post-install", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  // Ends in "--output ", so each use only adds its own target and the packages are made with
  // otherwise equal arguments.
  const std::string make = "package --files " + tree.string() + " --mtime 1767323045" +
                           " --info name:x --info version:1.2.3-r1 --info arch:x86_64" +
                           " --info depends:ca-bundle --info license:MIT" +
                           " --script post-install:" + (scratch.dir / "post-install").string() +
                           " --output ";
  ASSERT_EQ(Tool(make + (scratch.dir / "a.apk").string()), 0);
  // Other time stamps and another order of creation change nothing.
  fs::last_write_time(tree / "usr/sbin/x",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  ASSERT_EQ(Tool(make + (scratch.dir / "b.apk").string()), 0);
  // Compares the compressed files, so the envelope has to be repeatable too.
  EXPECT_EQ(Slurp(scratch.dir / "a.apk"), Slurp(scratch.dir / "b.apk"));

  const fs::path out = scratch.dir / "out", scripts = scratch.dir / "scripts";
  fs::create_directories(out);
  fs::create_directories(scripts);
  ASSERT_EQ(Tool("extract --scripts " + scripts.string() + " " + (scratch.dir / "a.apk").string() +
                 " " + out.string()),
            0);
  EXPECT_EQ(Slurp(out / "usr/sbin/x"), Slurp(tree / "usr/sbin/x"));
  EXPECT_EQ(Slurp(out / "etc/x/x.ini"), Slurp(tree / "etc/x/x.ini"));
  EXPECT_EQ(fs::status(out / "etc/x").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(out / "etc/x/x.ini").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(out / "usr/sbin/x").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(out / "usr/sbin/y"), "x");
  // True only if both names lead to the same file on disk; two copies with equal content would
  // fail.
  EXPECT_TRUE(fs::equivalent(out / "usr/sbin/x", out / "usr/sbin/z"));
  EXPECT_EQ(Slurp(scripts / "post-install"), "#!/bin/sh\nexit 0\n");

  // The feed: signed by its key, refused with another.
  MakeKey(scratch.dir, "feed");
  MakeKey(scratch.dir, "other");
  const std::string index = (scratch.dir / "packages.adb").string();
  ASSERT_EQ(Tool("index --sign-key " + (scratch.dir / "feed.key").string() + " --output " + index +
                 " " + (scratch.dir / "a.apk").string()),
            0);
  // Given a package after the index, the tool also has to find that package in it.
  EXPECT_EQ(Tool("verify --key " + (scratch.dir / "feed.pem").string() + " " + index + " " +
                 (scratch.dir / "a.apk").string()),
            0);
  EXPECT_NE(Tool("verify --key " + (scratch.dir / "other.pem").string() + " " + index), 0);
  // A package whose tree is not the one the index names.
  fs::permissions(tree / "etc/x/x.ini", fs::perms(0640));
  // The new package has the same name, version and contents; only one file's mode differs. That
  // changes its payload and so its hash, which the index does not list.
  ASSERT_EQ(Tool(make + (scratch.dir / "c.apk").string()), 0);
  EXPECT_NE(Tool("verify --key " + (scratch.dir / "feed.pem").string() + " " + index + " " +
                 (scratch.dir / "c.apk").string()),
            0);
}

// The second path shows that ".." has to be caught inside a name as well, not only at its start.
TEST(ApkUnpack, RefusesNamesThatLeaveTheDestination) {
  for (const char* path : {"../x", "a/../../x"}) {
    SCOPED_TRACE(path);
    // Written by hand: the writer itself takes such names as they are.
    AdbWriter w;
    // One acl value serves both directories, as tags may be used more than once.
    Tag acl = w.Object({w.Int(0755)});
    // The root directory has no name. This leading NULL stays, because Object drops only trailing
    // ones, and so acl keeps its slot.
    Tag root = w.Object({kNull, acl});
    Tag evil = w.Object({w.Blob(path), acl});
    Tag info = w.Object({w.Blob("x"), w.Blob("1")});
    AdbFile file;
    file.schema = kSchemaPackage;
    file.payload = w.Finish(w.Object({info, w.Array({root, evil})}));
    Scratch scratch;
    Error error = ExtractPackage(file, scratch.dir.string(), "");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "unsafe directory name '" + std::string(path) + "'");
  }
}

// Each version must sort below its right-hand neighbour in both directions of the call. Numbers
// count by value, so 1.2 comes before 1.10 and -r1 before -r10, while _alpha and _rc1 come before
// the plain version.
TEST(ApkVersions, OrderAsApkOrdersThem) {
  const char* ascending[] = {"0.9",  "1.0_alpha", "1.0_rc1",  "1.0", "1.0-r1", "1.0-r10",
                             "1.0a", "1.0.1",     "1.0.1_p1", "1.2", "1.10",   "2"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(CompareVersions(ascending[i], ascending[i + 1]), 0)
        << ascending[i] << " " << ascending[i + 1];
    EXPECT_GT(CompareVersions(ascending[i + 1], ascending[i]), 0)
        << ascending[i + 1] << " " << ascending[i];
  }
  EXPECT_EQ(CompareVersions("1.1.0-r1", "1.1.0-r1"), 0);
}

// Parses each text and prints it back. A bare name and "=" both give match 0, so only the version
// tells them apart. A leading "!" adds 16: "<" is 2 and "!foo<2" is 18.
TEST(ApkDependencies, TextsAndTheirFields) {
  struct Case {
    const char* text;
    const char* name;
    const char* version;
    uint32_t match;
    const char* shown;
  } cases[] = {
      {"foo", "foo", "", 0, "foo"},
      {"foo=1.2", "foo", "1.2", 0, "foo=1.2"},
      {"foo>=1.2", "foo", "1.2", 5, "foo>=1.2"},
      {"foo<1.2", "foo", "1.2", 2, "foo<1.2"},
      {"foo~1.2", "foo", "1.2", 9, "foo~1.2"},
      {"a><0123abcd", "a", "0123abcd", 6, "a><0123abcd"},
      {"!foo", "foo", "", 23, "!foo"},
      {"!foo<2", "foo", "2", 18, "!foo<2"},
  };
  for (const Case& c : cases) {
    Dependency dep;
    ASSERT_TRUE(ParseDependency(c.text, dep)) << c.text;
    EXPECT_EQ(dep.name, c.name);
    EXPECT_EQ(dep.version, c.version);
    EXPECT_EQ(dep.match, c.match) << c.text;
    EXPECT_EQ(DependencyText(dep.name, dep.version, dep.match), c.shown);
  }
  Dependency dep;
  // In order: nothing at all, a conflict without a name, an operator without a version, and a
  // character that a name may not have.
  for (const char* bad : {"", "!", "foo>=", "f$o"}) EXPECT_FALSE(ParseDependency(bad, dep)) << bad;
}

}  // namespace
}  // namespace apkv3
