// kestrive-release: the maker's side of releases. Generates the signing key,
// builds the profile catalogue from its reviewed sources, writes and checks
// signed envelopes and lays out what the update origins serve.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codex/catalogue.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/zip_write.h"
#include "recovery_archive.h"
#include "release_tool.h"
#include "update/program.h"
#include "update/release.h"

using namespace kestrive;
using namespace kestrive::tool;

namespace {

// Printed to stdout for help, to stderr when no command is given, and appended to argument and
// unknown-command errors.
const char kUsage[] =
    "usage: kestrive-release <command> [--option value ...]\n"
    "  keygen --out KEY [--keep-existing]\n"
    "      new Ed25519 signing key (never replaces one; --keep-existing accepts a present key)\n"
    "  public-key --key KEY --out FILE\n"
    "      the 32-byte public key of KEY\n"
    "  catalogue --sources DIR --api-base-url URL --out FILE\n"
    "      profiles.json.gz from the reviewed catalogue sources\n"
    "  placeholder-recovery --platform windows|mac --zip FILE --exe FILE\n"
    "      a stand-in recovery archive and its executable, until the real tool is published\n"
    "  recovery-archive --folder DIR --out ZIP\n"
    "      the recovery archive from the tool's folder: codex-session-recovery.exe, LICENSE, NOTICE,\n"
    "      README.md and nothing else\n"
    "  program-archive --exe Kestrive.exe --note FILE --out ZIP\n"
    "      the Windows program archive (\"Kestrive.exe\" and the usage note \"使用说明.txt\"),\n"
    "      refused unless the program would accept it; sign it in with --windows-amd64\n"
    "  sign --key KEY --revision N --version LABEL --profiles FILE --recovery ZIP\n"
    "       [--recovery-exe FILE | --recovery-exe-sha256 HEX]  (default: the executable in ZIP)\n"
    "       [--mac-recovery ZIP (--mac-recovery-exe FILE | --mac-recovery-exe-sha256 HEX)]\n"
    "       [--application-revision N --application-version LABEL]\n"
    "       [--windows-amd64 ZIP] [--windows-arm64 ZIP] [--mac-application ZIP] --out stable.json\n"
    "      a signed envelope; refused when the result would not verify\n"
    "  verify --envelope FILE (--public-key FILE | --key KEY)\n"
    "  publish --envelope FILE (--public-key FILE | --key KEY) --out DIR --file FILE [--file FILE ...]\n"
    "      DIR/config-tool/windows/ with stable.json and every asset of the record at its path\n";

// Parsed options of one command: values keeps every value given for a name in order, and flags
// only records that a flag appeared.
struct Args {
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, bool> flags;

    bool has(const std::string& k) const { return values.count(k) > 0; }
    // A repeated option yields its last value and an absent one the empty string; has is true even
    // for an empty value, which require treats as missing.
    std::string get(const std::string& k) const { return has(k) ? values.at(k).back() : std::string(); }
};

// Every command returns its exit status, so a failure prints one prefixed line to stderr and
// yields 1.
int fail(const std::string& message) {
    std::fprintf(stderr, "kestrive-release: %s\n", message.c_str());
    return 1;
}

int fail(const Error& e) {
    return fail(e.text());
}

// Options take one value each; the names a command accepts are checked so that
// a misspelt option is an error rather than silently ignored.
bool parseArgs(int argc, char** argv, const std::vector<std::string>& known,
               const std::vector<std::string>& flags, Args& out, std::string& error) {
    // argv[1] is the command name, so options start at index 2.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            error = "unexpected argument " + a;
            return false;
        }
        std::string name = a.substr(2);
        // Flags are matched before options, so a name listed in both is taken as a flag and never
        // consumes a value.
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            out.flags[name] = true;
            continue;
        }
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            error = "unknown option " + a;
            return false;
        }
        if (i + 1 >= argc) {
            error = a + " needs a value";
            return false;
        }
        // The next argument is taken verbatim even when it starts with --, so "--out --key" sets
        // out to "--key".
        out.values[name].push_back(argv[++i]);
    }
    return true;
}

// An option given as an empty string counts as missing, because get returns its last value and
// that is empty.
bool require(const Args& args, std::initializer_list<const char*> names, std::string& error) {
    for (const char* n : names) {
        if (!args.has(n) || args.get(n).empty()) {
            error = std::string("--") + n + " is required";
            return false;
        }
    }
    return true;
}

// Accepts a base-10 integer only when stoll consumes the whole text: "12x" stops after 2 of 3
// characters and fails, and a value beyond long long throws and fails; out is left untouched on
// any failure.
bool parseInt(const std::string& text, std::int64_t& out) {
    if (text.empty()) return false;
    try {
        std::size_t used = 0;
        long long v = std::stoll(text, &used, 10);
        if (used != text.size()) return false;
        out = v;
        return true;
    } catch (...) {
        return false;
    }
}

// A --public-key file wins over --key when both are given and must hold exactly kEd25519KeyBytes
// bytes; otherwise the key is derived from the --key seed. A read error of the public key file is
// returned as it is.
Result<std::string> publicKeyOf(const Args& args) {
    if (args.has("public-key")) {
        auto key = readAll(args.get("public-key"));
        if (!key.err && key.value.size() != kEd25519KeyBytes)
            return {{}, Error::code(args.get("public-key") + " is not a 32-byte public key")};
        return key;
    }
    if (!args.has("key")) return {{}, Error::code("--public-key or --key is required")};
    auto seed = readSeed(args.get("key"));
    if (seed.err) return seed;
    return ed25519PublicKey(seed.value);
}

// The record of --envelope, verified with the key the options name.
Result<Release> verifiedRecord(const Args& args, std::string& envelope) {
    auto key = publicKeyOf(args);
    if (key.err) return {{}, key.err};
    auto bytes = readAll(args.get("envelope"));
    if (bytes.err) return {{}, bytes.err};
    // The raw bytes are handed back through envelope so publish writes exactly what was verified
    // rather than a re-encoding.
    envelope = std::move(bytes.value);
    auto r = verifyEnvelope(envelope, key.value);
    // The file name prefixes the error so that verify and publish say which envelope was refused.
    if (r.err) return {{}, Error::code(args.get("envelope") + ": " + r.err.text())};
    return r;
}

// An asset at `path`, or, with an empty path, named by its digest in `folder`.
Result<Asset> describe(const std::string& file, const std::string& path, const std::string& folder = {}) {
    auto bytes = readAll(file);
    if (bytes.err) return {{}, bytes.err};
    Asset a;
    a.SHA256 = digest(bytes.value);
    a.Bytes = static_cast<std::int64_t>(bytes.value.size());
    // With folder "recovery/" and digest D the path becomes "recovery/D.zip", so different
    // contents never share a path.
    a.Path = path.empty() ? folder + a.SHA256 + ".zip" : path;
    return {a, {}};
}

// Either a file, whose bytes are hashed, or a hex digest taken as given without checking its form;
// giving both or neither is an error.
Result<std::string> exeDigest(const Args& args, const std::string& fileOption, const std::string& hexOption) {
    if (args.has(fileOption) && args.has(hexOption))
        return {{}, Error::code("give either --" + fileOption + " or --" + hexOption + ", not both")};
    if (args.has(fileOption)) {
        auto bytes = readAll(args.get(fileOption));
        if (bytes.err) return bytes;
        return {digest(bytes.value), {}};
    }
    if (args.has(hexOption)) return {args.get(hexOption), {}};
    return {{}, Error::code("--" + fileOption + " or --" + hexOption + " is required")};
}

int keygen(const Args& args) {
    std::string error;
    if (!require(args, {"out"}, error)) return fail(error);
    // --keep-existing is passed on as a bool; generateKey decides what happens to a key already
    // present.
    if (Error e = generateKey(args.get("out"), args.flags.count("keep-existing") > 0)) return fail(e);
    return 0;
}

// This command accepts only --key and --out, so publicKeyOf always derives the key from the seed
// here.
int publicKey(const Args& args) {
    std::string error;
    if (!require(args, {"key", "out"}, error)) return fail(error);
    auto key = publicKeyOf(args);
    if (key.err) return fail(key.err);
    if (Error e = writeAll(args.get("out"), key.value)) return fail(e);
    return 0;
}

int catalogue(const Args& args) {
    std::string error;
    if (!require(args, {"sources", "api-base-url", "out"}, error)) return fail(error);
    auto gz = buildCatalogue(args.get("sources"), args.get("api-base-url"));
    if (gz.err) return fail(gz.err);
    if (Error e = writeAll(args.get("out"), gz.value)) return fail(e);
    return 0;
}

int placeholderRecovery(const Args& args) {
    std::string error;
    if (!require(args, {"platform", "zip", "exe"}, error)) return fail(error);
    std::string platform = args.get("platform");
    if (platform != "windows" && platform != "mac") return fail("--platform must be windows or mac");
    // Only the executable's name depends on the platform; the other three entries are the same for
    // both.
    const std::string exeName =
        platform == "windows" ? "codex-session-recovery.exe" : "codex-session-recovery";
    // Not a program: a marked stand-in so that the record has a real archive
    // and digest to describe until the recovery tool itself is published.
    std::string exe =
        "KESTRIVE PLACEHOLDER " + exeName + ": the history recovery tool is not published in this build.\n";
    std::vector<ZipEntry> entries = {
        {exeName, exe},
        {"LICENSE", "Placeholder licence text of the history recovery tool.\n"},
        {"NOTICE", "Placeholder notice: this archive stands in for the history recovery tool.\n"},
        {"README.md",
         "# History recovery tool (placeholder)\n\nThe real tool replaces this archive when it is "
         "published.\n"},
    };
    // The same exe text goes to --exe and into the archive, so hashing the --exe file with sign's
    // --recovery-exe matches the archive's executable entry.
    if (Error e = writeAll(args.get("exe"), exe)) return fail(e);
    if (Error e = writeAll(args.get("zip"), storedZip(entries))) return fail(e);
    return 0;
}

int recoveryArchiveCommand(const Args& args) {
    std::string error;
    if (!require(args, {"folder", "out"}, error)) return fail(error);
    // recoveryArchive checks the folder's contents and sizes; nothing is written to --out unless
    // it succeeds.
    auto zip = recoveryArchive(args.get("folder"));
    if (zip.err) return fail(zip.err);
    if (Error e = writeAll(args.get("out"), zip.value)) return fail(e);
    return 0;
}

// The recovery executable's digest: as given, or read from the archive itself.
Result<std::string> recoveryExe(const Args& args) {
    // Either option switches to exeDigest, which also refuses both at once; only with neither is
    // the --recovery archive read again and its executable entry hashed.
    if (args.has("recovery-exe") || args.has("recovery-exe-sha256"))
        return exeDigest(args, "recovery-exe", "recovery-exe-sha256");
    auto archive = readAll(args.get("recovery"));
    if (archive.err) return archive;
    return recoveryExeDigest(archive.value);
}

int programArchive(const Args& args) {
    std::string error;
    if (!require(args, {"exe", "note", "out"}, error)) return fail(error);
    auto exe = readAll(args.get("exe"));
    if (exe.err) return fail(exe.err);
    auto note = readAll(args.get("note"));
    if (note.err) return fail(note.err);
    // The updater refuses to install an empty program.
    if (exe.value.empty()) return fail(args.get("exe") + " is empty");
    // zipRecord marks every name as UTF-8 (bit 11): the note's name is Chinese.
    std::string zip =
        writeZip({zipRecord(kProgramExeEntry, exe.value), zipRecord(kProgramNoteEntry, note.value)});
    // Checked against the program's own rules before writing, so a refused archive never reaches
    // --out.
    if (Error e = validateProgramArchive(zip, "windows"))
        return fail("the program would refuse it: " + e.text());
    if (Error e = writeAll(args.get("out"), zip)) return fail(e);
    return 0;
}

// Builds the record field by field, signs its encoding, verifies the result with the seed's own
// public key and only then writes the envelope, so every failure leaves --out unwritten.
int sign(const Args& args) {
    std::string error;
    if (!require(args, {"key", "revision", "version", "profiles", "recovery", "out"}, error))
        return fail(error);
    auto seed = readSeed(args.get("key"));
    if (seed.err) return fail(seed.err);

    Release r;
    r.Schema = 1;
    if (!parseInt(args.get("revision"), r.Revision)) return fail("--revision must be a whole number");
    r.Version = args.get("version");
    // Version becomes a path segment in versions/<Version>/profiles.json.gz, so a slash or a dot
    // segment is refused; an empty one was already refused by require.
    if (r.Version.find('/') != std::string::npos || r.Version == "." || r.Version == "..")
        return fail("--version must be usable as one folder name");

    auto profiles = readAll(args.get("profiles"));
    if (profiles.err) return fail(profiles.err);
    // validateProfiles checks the bytes read here, and describe then reads the same file again to
    // hash it.
    if (auto check = validateProfiles(profiles.value); check.err)
        return fail("the catalogue does not validate: " + check.err.text());
    auto profilesAsset = describe(args.get("profiles"), "versions/" + r.Version + "/profiles.json.gz");
    if (profilesAsset.err) return fail(profilesAsset.err);
    r.Profiles = profilesAsset.value;

    // Recovery archives are named by their digest under recovery/, not by version.
    auto recovery = describe(args.get("recovery"), {}, "recovery/");
    if (recovery.err) return fail(recovery.err);
    r.Recovery = recovery.value;
    auto recoveryDigest = recoveryExe(args);
    if (recoveryDigest.err) return fail(recoveryDigest.err);
    r.RecoveryEXE = recoveryDigest.value;

    // A mac recovery archive is optional, but once given, exeDigest requires its executable's
    // digest by file or hex.
    if (args.has("mac-recovery")) {
        auto mac = describe(args.get("mac-recovery"), {}, "recovery/");
        if (mac.err) return fail(mac.err);
        r.MacRecovery = mac.value;
        auto macExe = exeDigest(args, "mac-recovery-exe", "mac-recovery-exe-sha256");
        if (macExe.err) return fail(macExe.err);
        r.MacRecoveryEXE = macExe.value;
    }
    // Without the option ApplicationRevision keeps the Release default; --application-version is
    // copied whether or not a revision is given.
    if (args.has("application-revision") &&
        !parseInt(args.get("application-revision"), r.ApplicationRevision))
        return fail("--application-revision must be a whole number");
    r.ApplicationVersion = args.get("application-version");
    struct Program {
        const char* option;
        Asset* asset;
    };
    // Each entry points at the record's own field, so describe's result lands directly in the
    // record; an absent option leaves that field untouched.
    for (Program p : {Program{"windows-amd64", &r.WindowsAMD64}, Program{"windows-arm64", &r.WindowsARM64},
                      Program{"mac-application", &r.MacApplication}}) {
        if (!args.has(p.option)) continue;
        auto a = describe(args.get(p.option), {}, "program/");
        if (a.err) return fail(a.err);
        *p.asset = a.value;
    }

    // The signature covers exactly the encoded payload bytes, and both are base64-encoded into the
    // envelope.
    std::string payload = encodeRelease(r);
    auto signature = ed25519Sign(seed.value, payload);
    if (signature.err) return fail(signature.err);
    std::string envelope = encodeEnvelope({base64Encode(payload), base64Encode(signature.value)});
    auto publicKey = ed25519PublicKey(seed.value);
    if (publicKey.err) return fail(publicKey.err);
    // The program would drop a record that does not verify; never publish one.
    if (auto check = verifyEnvelope(envelope, publicKey.value); check.err)
        return fail("refusing to sign a record that does not verify: " + check.err.text());
    if (Error e = writeAll(args.get("out"), envelope)) return fail(e);
    return 0;
}

void printAsset(const char* name, const Asset& a) {
    // An asset with an empty Path prints nothing, so optional fields appear only when the record
    // names them.
    if (a.Path.empty()) return;
    std::printf("%-15s %s  %lld bytes  sha256 %s\n", name, a.Path.c_str(), static_cast<long long>(a.Bytes),
                a.SHA256.c_str());
}

// Any key, read or signature failure exits 1 before anything is printed.
int verify(const Args& args) {
    std::string error;
    if (!require(args, {"envelope"}, error)) return fail(error);
    std::string envelope;
    auto r = verifiedRecord(args, envelope);
    if (r.err) return fail(r.err);
    const Release& v = r.value;
    std::printf("revision        %lld\nversion         %s\n", static_cast<long long>(v.Revision),
                v.Version.c_str());
    printAsset("profiles", v.Profiles);
    printAsset("recovery", v.Recovery);
    std::printf("recovery exe    sha256 %s\n", v.RecoveryEXE.c_str());
    printAsset("macRecovery", v.MacRecovery);
    // The mac executable digest is printed only when a mac recovery archive is named.
    if (!v.MacRecovery.Path.empty()) std::printf("mac exe         sha256 %s\n", v.MacRecoveryEXE.c_str());
    // A zero ApplicationRevision prints no application line.
    if (v.ApplicationRevision)
        std::printf("application     %lld %s\n", static_cast<long long>(v.ApplicationRevision),
                    v.ApplicationVersion.c_str());
    printAsset("windowsAmd64", v.WindowsAMD64);
    printAsset("windowsArm64", v.WindowsARM64);
    printAsset("macApplication", v.MacApplication);
    return 0;
}

// Verifies the envelope, places each asset the record names at its Path under
// DIR/config-tool/windows using whichever --file matches it, and writes stable.json last.
int publish(const Args& args) {
    std::string error;
    if (!require(args, {"envelope", "out"}, error)) return fail(error);
    std::string envelope;
    auto r = verifiedRecord(args, envelope);
    if (r.err) return fail(r.err);

    std::map<std::string, std::string> byDigest;  // digest -> bytes of the given files
    if (args.has("file")) {
        // Files are matched by content, so their order does not matter, a file given twice
        // collapses to one entry and files no asset names are ignored.
        for (const std::string& f : args.values.at("file")) {
            auto bytes = readAll(f);
            if (bytes.err) return fail(bytes.err);
            byDigest[digest(bytes.value)] = std::move(bytes.value);
        }
    }
    const std::string root = joinPath(joinPath(args.get("out"), "config-tool"), "windows");
    const Release& v = r.value;
    struct Named {
        const char* name;
        const Asset* asset;
    };
    for (Named n : {Named{"profiles", &v.Profiles}, Named{"recovery", &v.Recovery},
                    Named{"macRecovery", &v.MacRecovery}, Named{"windowsAmd64", &v.WindowsAMD64},
                    Named{"windowsArm64", &v.WindowsARM64}, Named{"macApplication", &v.MacApplication}}) {
        const Asset& a = *n.asset;
        if (a.Path.empty()) continue;
        auto it = byDigest.find(a.SHA256);
        // Both the digest and the byte count must match the record; assets with an empty Path were
        // skipped above.
        if (it == byDigest.end() || static_cast<std::int64_t>(it->second.size()) != a.Bytes)
            return fail(std::string("no --file with the size and digest of \"") + n.name + "\" (" + a.Path +
                        ")");
        std::string target = joinPath(root, a.Path);
        // Published files are never rewritten with other bytes.
        if (auto existing = readAll(target); !existing.err) {
            if (existing.value != it->second) return fail(target + " is already published with other bytes");
            continue;
        }
        if (Error e = writeAll(target, it->second)) return fail(e);
    }
    // stable.json is written only after every asset is in place, so an earlier failure never
    // leaves a new stable.json naming files that were not written.
    if (Error e = writeAll(joinPath(root, "stable.json"), envelope)) return fail(e);
    return 0;
}

// Where the shop serves files other than the update origins' own folder.
const char* const kServedFolders[] = {"/launchers/", "/claude-ide/",      "/imagegen-launchers/",
                                      "/packages/",  "/lanzou-download/", "/network-test/"};

// A request path below a served folder, in plain segments that mean the same
// on every web server and file system.
bool servedPath(const std::string& path) {
    // The path must start with one of the served folders, leading and trailing slash included.
    bool below = std::any_of(std::begin(kServedFolders), std::end(kServedFolders),
                             [&](const char* folder) { return path.rfind(folder, 0) == 0; });
    // Backslashes, query and fragment marks, percent escapes and colons are refused outright
    // rather than interpreted.
    if (!below || path.find_first_of("\\?#%:") != std::string::npos) return false;
    // Segments are read from index 1, after the leading slash: "/packages/a.zip" gives "packages"
    // and "a.zip" and passes, while "/packages/", "/packages//a" and "/packages/../a" each yield
    // an empty or dot segment and fail.
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

int publishFile(const Args& args) {
    std::string error;
    if (!require(args, {"out", "at", "file"}, error)) return fail(error);
    // The i-th --at is paired with the i-th --file, in the order given.
    const std::vector<std::string>& at = args.values.at("at");
    const std::vector<std::string>& files = args.values.at("file");
    if (at.size() != files.size()) return fail("give one --file for each --at");
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (!servedPath(at[i])) return fail(at[i] + " is not a plain path below a folder the shop serves");
        auto bytes = readAll(files[i]);
        if (bytes.err) return fail(bytes.err);
        // The request path is joined without its leading slash onto --out.
        std::string target = joinPath(args.get("out"), at[i].substr(1));
        // Launchers hold the digests of what they download: never rewrite one with other bytes.
        if (auto existing = readAll(target); !existing.err) {
            if (existing.value != bytes.value) return fail(target + " is already published with other bytes");
            continue;
        }
        if (Error e = writeAll(target, bytes.value)) return fail(e);
    }
    return 0;
}

}  // namespace

// With no command the usage goes to stderr with status 2; argument errors and unknown commands
// exit 1.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    struct Command {
        const char* name;
        int (*run)(const Args&);
        std::vector<std::string> options;
        std::vector<std::string> flags;
    };
    // Each command lists the only options and flags it accepts; parseArgs refuses any other name.
    const Command commands[] = {
        {"keygen", keygen, {"out"}, {"keep-existing"}},
        {"public-key", publicKey, {"key", "out"}, {}},
        {"catalogue", catalogue, {"sources", "api-base-url", "out"}, {}},
        {"placeholder-recovery", placeholderRecovery, {"platform", "zip", "exe"}, {}},
        {"recovery-archive", recoveryArchiveCommand, {"folder", "out"}, {}},
        {"program-archive", programArchive, {"exe", "note", "out"}, {}},
        {"sign",
         sign,
         {"key", "revision", "version", "profiles", "recovery", "recovery-exe", "recovery-exe-sha256",
          "mac-recovery", "mac-recovery-exe", "mac-recovery-exe-sha256", "application-revision",
          "application-version", "windows-amd64", "windows-arm64", "mac-application", "out"},
         {}},
        {"verify", verify, {"envelope", "public-key", "key"}, {}},
        {"publish", publish, {"envelope", "public-key", "key", "out", "file"}, {}},
        {"publish-file", publishFile, {"out", "at", "file"}, {}},
    };
    std::string name = argv[1];
    for (const Command& c : commands) {
        if (name != c.name) continue;
        Args args;
        std::string error;
        if (!parseArgs(argc, argv, c.options, c.flags, args, error)) return fail(error + "\n" + kUsage);
        return c.run(args);
    }
    // help and --help are recognised only after no command matched, and print the usage to stdout
    // with status 0.
    if (name == "--help" || name == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return fail("unknown command " + name + "\n" + kUsage);
}
