/*
 * Builds signed update records and an on-disk origin for the update tests, all tied to one fixed
 * test seed. recordFor describes a catalogue by its digest and size, signedEnvelope signs that
 * record's encoding with the seed, and publish writes the envelope and catalogue where an origin
 * serves them. Tests verify against updateTestKey, the seed's public key.
 */
#include "update/update_fixture.h"

#include <filesystem>

#include "assets/builtin.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive::test {
namespace {

const std::string kSeed(32, '\x2a');

}  // namespace

std::string updateTestKey() {
    return ed25519PublicKey(kSeed).value;
}

Release recordFor(const std::string& catalogue, std::int64_t revision) {
    Release r;
    r.Schema = 1;
    r.Revision = revision;
    // Revision 305 gives the label "3-5", which also names the catalogue's folder under versions/.
    r.Version = std::to_string(revision / 100) + "-" + std::to_string(revision % 100);
    r.Profiles = {"versions/" + r.Version + "/profiles.json.gz", digest(catalogue),
                  static_cast<std::int64_t>(catalogue.size())};
    r.Recovery = {"recovery/" + std::string(64, 'b') + ".zip", std::string(64, 'b'), 1000};
    r.RecoveryEXE = std::string(64, 'c');
    return r;
}

std::string signedEnvelope(const Release& record) {
    std::string payload = encodeRelease(record);
    return encodeEnvelope({base64Encode(payload), base64Encode(ed25519Sign(kSeed, payload).value)});
}

std::string catalogueA() {
    return std::string(builtinProfilesGz());
}

std::string catalogueB() {
    // The gzip header's time field is not covered by any checksum.
    std::string b = catalogueA();
    // XOR with the nonzero 0x5a always changes the byte, so the digest differs while the content
    // does not.
    b[4] = static_cast<char>(b[4] ^ 0x5a);
    return b;
}

void publish(const std::string& root, const std::string& envelope, const Release& record,
             const std::string& catalogue) {
    std::string folder = joinPath(joinPath(root, "config-tool"), "windows");
    std::string file = joinPath(folder, record.Profiles.Path);
    std::filesystem::create_directories(std::filesystem::path(parentPath(file)));
    writeFile(joinPath(folder, "stable.json"), envelope);
    writeFile(file, catalogue);
}

}  // namespace kestrive::test
