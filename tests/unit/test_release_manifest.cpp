// The signed release record: its exact signed text (published releases depend
// on it), its parsing rules and the signature round trip.
#include "core/release_manifest.h"

#include <gtest/gtest.h>

#include "lib/b64.h"

namespace tarvelo::release_manifest {
namespace {

const std::string D1(64, 'a');
const std::string D2 = sha256_hex("abc");

TEST(ReleaseManifest, Sha256IsTheStandardDigestInLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(D2, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ReleaseManifest, SignedTextIsTagVersionSequenceAndSortedPathDigestLines) {
  EXPECT_EQ(signed_text("2.4.0", 7, {{"tray/api.cpp", D1}, {"core/pipeline.h", D2}}),
            "tarvelo-release-v2\n2.4.0\n7\ncore/pipeline.h " + D2 + "\ntray/api.cpp " + D1 + "\n");
  EXPECT_EQ(signed_text("v", MAX_SEQUENCE, {}), "tarvelo-release-v2\nv\n9007199254740991\n");
}

TEST(ReleaseManifest, AmbiguousOrMalformedEntriesAreRefused) {
  EXPECT_THROW(signed_text("2.4\n0", 1, {}), Invalid);
  EXPECT_THROW(signed_text("2.4\r", 1, {}), Invalid);
  EXPECT_THROW(signed_text("1", 0, {}), Invalid);
  EXPECT_THROW(signed_text("1", MAX_SEQUENCE + 1, {}), Invalid);
  EXPECT_THROW(signed_text("1", 1, {{"core/a b.cpp", D1}}), Invalid);
  EXPECT_THROW(signed_text("1", 1, {{"core/a.cpp\n" + D1, D1}}), Invalid);
  EXPECT_THROW(signed_text("1", 1, {{"", D1}}), Invalid);
  EXPECT_THROW(signed_text("1", 1, {{"a", std::string(64, 'A')}}), Invalid);
  EXPECT_THROW(signed_text("1", 1, {{"a", std::string(63, 'a')}}), Invalid);
}

TEST(ReleaseManifest, ParseNeedsVersionDigestsAndSignature) {
  json ok = json::parse(R"({"version": "1", "sequence": 12, "files": {"a.h": ")" + D1 +
                        R"("}, "signature": "c2ln", "x": 1})");
  Manifest m = parse(ok);
  EXPECT_EQ(m.version, "1");
  EXPECT_EQ(m.sequence, 12u);
  EXPECT_EQ(m.files.at("a.h"), D1);
  EXPECT_EQ(m.signature, "c2ln");
  for (const char* member : {"version", "sequence", "files", "signature"}) {
    json bad = ok;
    bad.erase(member);
    EXPECT_THROW(parse(bad), Invalid) << member;
  }
  // A sequence is a whole number from 1 to 2^53 - 1, nothing else.
  for (const char* q : {"0", "-3", "1.5", "1e3", "\"7\"", "null", "true", "9007199254740992", "18446744073709551615"}) {
    json bad = ok;
    bad["sequence"] = json::parse(q);
    EXPECT_THROW(parse(bad), Invalid) << q;
  }
  for (const char* text : {R"({"version": 1, "files": {}, "signature": "c2ln"})",
                           R"({"version": "1", "files": [], "signature": "c2ln"})",
                           R"({"version": "1", "files": {"a": 5}, "signature": "c2ln"})",
                           R"({"version": "1", "files": {}, "signature": ""})", R"(["1"])"})
    EXPECT_THROW(parse(json::parse(text)), Invalid) << text;
}

TEST(ReleaseManifest, SignatureVerifiesOnlyForTheSignedRecordAndKey) {
  KeyPair maker = generate_key(), other = generate_key();
  EXPECT_EQ(public_hex_of(maker.private_pem), maker.public_hex);
  EXPECT_NE(maker.public_hex, other.public_hex);

  Manifest m{"2.4.0", 41, {{"core/pipeline.cpp", D1}, {"tray/tarvelo.html", D2}}, ""};
  sign(m, maker.private_pem);
  EXPECT_EQ(b64::decode(m.signature).size(), 64u);
  EXPECT_TRUE(verify(m, maker.public_hex));
  EXPECT_TRUE(verify(parse(to_json(m)), maker.public_hex));
  EXPECT_FALSE(verify(m, other.public_hex));

  Manifest changed = m;
  changed.version = "2.4.1";
  EXPECT_FALSE(verify(changed, maker.public_hex));
  changed = m;
  changed.sequence = 42;  // a replay under a newer number
  EXPECT_FALSE(verify(changed, maker.public_hex));
  changed = m;
  changed.files["core/pipeline.cpp"] = D2;
  EXPECT_FALSE(verify(changed, maker.public_hex));
  changed = m;
  changed.files.erase("tray/tarvelo.html");
  EXPECT_FALSE(verify(changed, maker.public_hex));
  changed = m;
  changed.files["core/updater.cpp"] = D1;
  EXPECT_FALSE(verify(changed, maker.public_hex));

  for (const std::string& key : {std::string(), std::string(64, 'z'), maker.public_hex.substr(2)})
    EXPECT_FALSE(verify(m, key)) << key;
  EXPECT_THROW(sign(m, "not a key"), Invalid);
  EXPECT_THROW(public_hex_of("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), Invalid);
}

}  // namespace
}  // namespace tarvelo::release_manifest
