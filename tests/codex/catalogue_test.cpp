/*
 * Checks validateProfiles, which takes a gzip-compressed JSON list of profiles and returns them in
 * a fixed order or an error whose text is a code. Also checks scanCatalog, the one-pass reader of
 * a relay model catalogue. Most cases start from fixture(), which passes, change one thing, and
 * run it through code(): dump, gzipCompress, validateProfiles, then the error text, which is "" on
 * success. UPDATE_DATA covers shape, types, counts, sizes and the compressed form. UPDATE_TOML
 * covers a template that is not TOML, UPDATE_MODEL covers slug, default and template rules, and
 * UPDATE_CATALOG covers catalogue content. The scanner tests compare the scan status and the slugs
 * it collects.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "codex/catalog_scan.h"
#include "codex/catalogue.h"
#include "platform/gzip.h"

namespace kestrive {
namespace {

using json = nlohmann::ordered_json;

// The default family's template names a literal model. The Rules cases show that the model
// placeholder, a model_catalog_json member, or no model at all each make it fail with
// UPDATE_MODEL.
const char kDefaultToml[] = "model_provider = \"Open\"\nmodel = \"gpt-x\"\n";
// A relay template must hold both placeholders. Writing the model or the catalogue path literally
// gives UPDATE_MODEL.
const char kRelayToml[] = "model = \"__QV_MODEL__\"\nmodel_catalog_json = \"__QV_CATALOG_PATH__\"\n";

// Offers id-1 with a display name and vendor/id-2, so a slash passes as a slug character. The
// catalogue lists both slugs, which the "catalogue lacking a slug" case shows is required.
json relay(const std::string& id) {
    json models =
        json::array({{{"slug", id + "-1"}, {"display_name", "One"}}, {{"slug", "vendor/" + id + "-2"}}});
    json catalog = {
        {"models", {{{"slug", id + "-1"}, {"context_window", 1000}}, {{"slug", "vendor/" + id + "-2"}}}}};
    return {{"id", id},
            {"label", id},
            {"default", id + "-1"},
            {"template", kRelayToml},
            {"catalog", catalog.dump()},
            {"models", models}};
}

// Four small profiles that pass; each case changes one thing.
json fixture() {
    // Built in kOrder; the reordering test shuffles these four entries.
    json a = json::array();
    a.push_back({{"id", "default"},
                 {"label", "OpenAI"},
                 {"default", "gpt-x"},
                 {"template", kDefaultToml},
                 {"catalog", nullptr},
                 {"models", {{{"slug", "gpt-x"}, {"display_name", "GPT X"}}}}});
    for (const char* id : {"claude", "gemini", "grok"})
        a.push_back(relay(id));
    return a;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Returns only the error's text, which is "" for a list that validates.
std::string code(const json& j) {
    return validateProfiles(gzipCompress(j.dump())).err.text();
}

std::vector<std::string> ids(const std::vector<Profile>& profiles) {
    std::vector<std::string> out;
    for (const Profile& p : profiles)
        out.push_back(p.ID);
    return out;
}

// validateProfiles returns profiles in this order, whatever the order in the file.
const std::vector<std::string> kOrder = {"default", "claude", "gemini", "grok"};

TEST(Catalogue, ValidatesAndKeepsFields) {
    auto got = validateProfiles(gzipCompress(fixture().dump()));
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(ids(got.value), kOrder);
    // The default's null catalogue comes out as an empty optional. The relay's comes out as text
    // that parses back to the same values.
    EXPECT_FALSE(got.value[0].Catalog.has_value());
    const Profile& claude = got.value[1];
    EXPECT_EQ(claude.Label, "claude");
    EXPECT_EQ(claude.Default, "claude-1");
    EXPECT_EQ(claude.Template, kRelayToml);
    ASSERT_TRUE(claude.Catalog.has_value());
    EXPECT_EQ(json::parse(*claude.Catalog)["models"][0]["context_window"], 1000);
    ASSERT_EQ(claude.Models.size(), 2u);
    EXPECT_EQ(claude.Models[0].DisplayName, "One");
    EXPECT_EQ(claude.Models[1].Slug, "vendor/claude-2");
}

TEST(Catalogue, AnyFileOrderComesOutFixed) {
    json a = fixture();
    // The file lists grok, claude, default, gemini.
    json reordered = json::array({a[3], a[1], a[0], a[2]});
    auto got = validateProfiles(gzipCompress(reordered.dump()));
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(ids(got.value), kOrder);
}

TEST(Catalogue, Rules) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* code;
    };
    // Replaces a profile's catalogue with one listing exactly the given models. A catalogue must
    // list every offered slug, so cases that change slugs or model counts call this to keep that
    // rule met.
    auto setCatalog = [](json& p, json models) { p["catalog"] = json{{"models", models}}.dump(); };
    // Labels are limited in bytes. 40 bytes pass and 41 fail. Thirteen Chinese characters at three
    // UTF-8 bytes each make 39 bytes and pass; fourteen make 42 and fail.
    const Case cases[] = {
        {"three profiles", [](json& a) { a.erase(3); }, "UPDATE_DATA"},
        {"five profiles", [](json& a) { a.push_back(a[1]); }, "UPDATE_DATA"},
        {"repeated id", [](json& a) { a[3]["id"] = "claude"; }, "UPDATE_DATA"},
        {"unknown id", [](json& a) { a[0]["id"] = "openai"; }, "UPDATE_DATA"},
        {"label of 40 bytes", [](json& a) { a[1]["label"] = std::string(40, 'L'); }, ""},
        {"label of 41 bytes", [](json& a) { a[1]["label"] = std::string(41, 'L'); }, "UPDATE_DATA"},
        {"13 Chinese characters", [](json& a) { a[1]["label"] = repeat("模", 13); }, ""},
        {"14 Chinese characters", [](json& a) { a[1]["label"] = repeat("模", 14); }, "UPDATE_DATA"},
        {"empty label", [](json& a) { a[2]["label"] = ""; }, "UPDATE_DATA"},
        {"template of 64 KiB",
         [](json& a) {
             std::string t = kRelayToml;
             // The template length is t.size() + 1 + (65536 − t.size() − 2) + 1 = 65536 bytes; the
             // next case builds 65537 bytes the same way.
             t += "#" + std::string(65536 - t.size() - 2, 'c') + "\n";
             a[1]["template"] = t;
         },
         ""},
        {"template one byte over",
         [](json& a) {
             std::string t = kRelayToml;
             t += "#" + std::string(65537 - t.size() - 2, 'c') + "\n";
             a[1]["template"] = t;
         },
         "UPDATE_DATA"},
        {"no models", [](json& a) { a[1]["models"] = json::array(); }, "UPDATE_DATA"},
        {"501 models",
         [](json& a) {
             // The catalogue still lists only the two old slugs, yet the code is UPDATE_DATA, not
             // UPDATE_CATALOG, so the model count is checked first.
             json m = json::array();
             for (int i = 0; i < 501; ++i)
                 m.push_back({{"slug", "m" + std::to_string(i)}});
             a[1]["models"] = m;
             a[1]["default"] = "m0";
         },
         "UPDATE_DATA"},
        {"500 models",
         [&](json& a) {
             json m = json::array();
             for (int i = 0; i < 500; ++i)
                 m.push_back({{"slug", "m" + std::to_string(i)}});
             a[1]["models"] = m;
             a[1]["default"] = "m0";
             // With 500 models, the catalogue must list all of them for the case to pass.
             setCatalog(a[1], m);
         },
         ""},
        {"template not TOML beats a bad slug",
         [](json& a) {
             // A template that does not parse is reported ahead of a bad slug in the same profile.
             a[1]["template"] = "model = = \"x\"";
             a[1]["models"][0]["slug"] = "bad slug";
         },
         "UPDATE_TOML"},
        {"slug with a space", [](json& a) { a[0]["models"][0]["slug"] = "gpt x"; }, "UPDATE_MODEL"},
        {"slug with a plus", [](json& a) { a[1]["models"][1]["slug"] = "a+b"; }, "UPDATE_MODEL"},
        {"slug with a colon", [](json& a) { a[1]["models"][1]["slug"] = "a:b"; }, "UPDATE_MODEL"},
        {"empty slug", [](json& a) { a[1]["models"][1]["slug"] = ""; }, "UPDATE_MODEL"},
        {"slug of 180 bytes",
         [&](json& a) {
             std::string s(180, 's');
             a[1]["models"][1]["slug"] = s;
             // The catalogue is rewritten to list the 180-byte slug, so only its length is judged;
             // 181 bytes fails.
             setCatalog(a[1], json::array({{{"slug", "claude-1"}}, {{"slug", s}}}));
         },
         ""},
        {"slug of 181 bytes", [](json& a) { a[1]["models"][1]["slug"] = std::string(181, 's'); },
         "UPDATE_MODEL"},
        {"repeated slug", [](json& a) { a[1]["models"][1]["slug"] = "claude-1"; }, "UPDATE_MODEL"},
        {"default not offered", [](json& a) { a[2]["default"] = "gemini-9"; }, "UPDATE_MODEL"},
        {"default family with a catalogue", [](json& a) { a[0]["catalog"] = "{\"models\":[]}"; },
         "UPDATE_MODEL"},
        {"default family with an empty catalogue", [](json& a) { a[0]["catalog"] = ""; }, "UPDATE_MODEL"},
        {"default family naming a catalogue path",
         [](json& a) { a[0]["template"] = std::string(kDefaultToml) + "model_catalog_json = 5\n"; },
         "UPDATE_MODEL"},
        {"default family with the model placeholder",
         [](json& a) { a[0]["template"] = "model = \"__QV_MODEL__\"\n"; }, "UPDATE_MODEL"},
        {"default family without a model", [](json& a) { a[0]["template"] = "x = 1\n"; }, "UPDATE_MODEL"},
        {"relay without a catalogue", [](json& a) { a[1].erase("catalog"); }, "UPDATE_MODEL"},
        {"relay with a null catalogue", [](json& a) { a[1]["catalog"] = nullptr; }, "UPDATE_MODEL"},
        {"relay with a literal model",
         [](json& a) {
             // Naming the model literally fails even though claude-1 is an offered slug.
             a[1]["template"] = "model = \"claude-1\"\nmodel_catalog_json = \"__QV_CATALOG_PATH__\"\n";
         },
         "UPDATE_MODEL"},
        {"relay with a literal catalogue path",
         [](json& a) { a[1]["template"] = "model = \"__QV_MODEL__\"\nmodel_catalog_json = \"C:/x.json\"\n"; },
         "UPDATE_MODEL"},
        {"catalogue not JSON", [](json& a) { a[1]["catalog"] = "{\"models\":["; }, "UPDATE_CATALOG"},
        {"catalogue followed by a NUL byte",
         [](json& a) { a[1]["catalog"] = a[1]["catalog"].get<std::string>() + std::string(1, '\0') + "x"; },
         "UPDATE_CATALOG"},
        {"empty catalogue text", [](json& a) { a[1]["catalog"] = ""; }, "UPDATE_CATALOG"},
        {"catalogue lacking a slug",
         [&](json& a) {
             // Only claude-1 is listed, so the offered vendor/claude-2 has no catalogue entry.
             setCatalog(a[1], json::array({{{"slug", "claude-1"}}}));
         },
         "UPDATE_CATALOG"},
        {"catalogue with more models",
         [&](json& a) {
             // Extra catalogue models, in any order, are allowed.
             setCatalog(
                 a[1], json::array({{{"slug", "x"}}, {{"slug", "vendor/claude-2"}}, {{"slug", "claude-1"}}}));
         },
         ""},
        {"catalogue slug of the wrong type",
         [&](json& a) {
             setCatalog(a[1], json::array({{{"slug", 5}}}));
         },
         "UPDATE_CATALOG"},
        {"catalogue display name of the wrong type",
         [&](json& a) {
             // A display name that is true is refused, while a null one passes in the
             // case-insensitive case below.
             setCatalog(a[1], json::array({{{"slug", "claude-1"}, {"display_name", true}},
                                           {{"slug", "vendor/claude-2"}}}));
         },
         "UPDATE_CATALOG"},
        {"catalogue models not a list", [](json& a) { a[1]["catalog"] = "{\"models\":{}}"; },
         "UPDATE_CATALOG"},
        {"catalogue entry not an object", [](json& a) { a[1]["catalog"] = "{\"models\":[\"claude-1\"]}"; },
         "UPDATE_CATALOG"},
        {"catalogue that is a list", [](json& a) { a[1]["catalog"] = "[{\"slug\":\"claude-1\"}]"; },
         "UPDATE_CATALOG"},
        {"catalogue with case-insensitive names and nesting",
         [](json& a) {
             // Member names match in any case, as MODELS and Slug show. A models list nested under
             // another member is not read, and neither is a slug inside a nested object. In the
             // second entry the null slug is passed over for the string under SLUG.
             a[1]["catalog"] = R"({"x":{"models":[1]},"MODELS":[{"Slug":"claude-1","deep":{"slug":7}},)"
                               R"({"slug":null,"SLUG":"vendor/claude-2","display_name":null}]})";
         },
         ""},
        {"catalogue whose last models list lacks a slug",
         [](json& a) {
             // When "models" appears twice the last list counts, and it lacks vendor/claude-2.
             a[1]["catalog"] =
                 R"({"models":[{"slug":"claude-1"},{"slug":"vendor/claude-2"}],"models":[{"slug":"claude-1"}]})";
         },
         "UPDATE_CATALOG"},
        // The first profile in file order that fails decides the code.
        {"earlier profile's fault wins",
         [](json& a) {
             // Profile 1 has a bad default and profile 3 an empty label. Profile 1's UPDATE_MODEL
             // is reported, not profile 3's UPDATE_DATA.
             a[1]["default"] = "none";
             a[3]["label"] = "";
         },
         "UPDATE_MODEL"},
        {"member names in any case",
         [](json& a) {
             // An unknown member such as other is ignored, and a default family with no catalog
             // member at all passes.
             a[0] = {{"ID", "default"},
                     {"Label", "OpenAI"},
                     {"DEFAULT", "gpt-x"},
                     {"Template", kDefaultToml},
                     {"MODELS", {{{"SLUG", "gpt-x"}}}},
                     {"other", {1, 2}}};
         },
         ""},
        {"label of the wrong type", [](json& a) { a[1]["label"] = 5; }, "UPDATE_DATA"},
        {"models of the wrong type", [](json& a) { a[1]["models"] = "claude-1"; }, "UPDATE_DATA"},
        {"slug of the wrong type", [](json& a) { a[1]["models"][0]["slug"] = 1; }, "UPDATE_DATA"},
        {"catalogue of the wrong type",
         [](json& a) {
             // A catalogue given as a JSON object instead of text is a type error (UPDATE_DATA),
             // not a content error.
             a[1]["catalog"] = json{{"models", json::array()}};
         },
         "UPDATE_DATA"},
        {"profile not an object", [](json& a) { a[2] = "gemini"; }, "UPDATE_DATA"},
        {"not a list",
         [](json& a) {
             // The top level must be the list itself, not an object holding it.
             a = json{{"profiles", a}};
         },
         "UPDATE_DATA"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh fixture, so changes from one case do not carry into the
        // next.
        json a = fixture();
        c.change(a);
        EXPECT_EQ(code(a), c.code) << c.name;
    }
}

TEST(Catalogue, CompressedFormAndSizeCap) {
    const std::string text = fixture().dump();
    std::string gz = gzipCompress(text);
    std::string badCrc = gz;
    // In gzip the last eight bytes are the CRC-32 followed by the length, so the sixth byte from
    // the end is part of the CRC-32 and flipping its low bit breaks only the checksum.
    badCrc[gz.size() - 6] ^= 1;
    // Each of these gives UPDATE_DATA, including JSON nested 100000 deep.
    const std::pair<const char*, std::string> bad[] = {
        {"plain JSON", text},
        {"empty", ""},
        {"truncated", gz.substr(0, gz.size() / 2)},
        {"checksum", badCrc},
        {"JSON with trailing text", gzipCompress(text + "x")},
        {"NUL byte after the JSON", gzipCompress(text + std::string(1, '\0'))},
        {"deep nesting", gzipCompress(std::string(100000, '[') + std::string(100000, ']'))},
    };
    for (const auto& [name, data] : bad)
        EXPECT_EQ(validateProfiles(data).err.text(), "UPDATE_DATA") << name;

    // White space pads the JSON to exactly 8 MiB, which passes; one byte more does not.
    std::string exact = text + std::string(kCatalogueMaxBytes - text.size(), ' ');
    EXPECT_FALSE(validateProfiles(gzipCompress(exact)).err);
    EXPECT_EQ(validateProfiles(gzipCompress(exact + " ")).err.text(), "UPDATE_DATA");
}

// The one-pass scanner of model catalogues against the JSON grammar (the fuzz
// target compares it with nlohmann on arbitrary input).
TEST(Catalogue, ModelCatalogueScanner) {
    using Status = CatalogScan::Status;
    // 1e999 overflows and is a syntax error, while 1e-999 and a 24-digit integer pass. 600 nested
    // lists give tooDeep. A root list and a numeric slug are shape errors, not syntax errors.
    const std::tuple<const char*, std::string, Status> cases[] = {
        {"plain", R"({"models":[{"slug":"a"},null,{"slug":"b","display_name":"B"}]})", Status::ok},
        {"escaped key and value", R"({"mod\u0065ls":[{"\u0073lug":"\u00e9\ud83d\ude00\n"}]})", Status::ok},
        {"numbers", R"({"x":[0,-0,1.5e-3,-12E+2,123456789012345678901234,1e-999],"models":[]})", Status::ok},
        {"white space", " \t\r\n{ \"models\" : [ ] } \n", Status::ok},
        {"number overflow", R"({"x":1e999})", Status::syntax},
        {"leading zero", R"({"x":01})", Status::syntax},
        {"trailing comma", R"({"models":[{"slug":"a"},]})", Status::syntax},
        {"lone surrogate", R"({"x":"\ud800"})", Status::syntax},
        {"bad escape", R"({"x":"\q"})", Status::syntax},
        {"raw control character", "{\"x\":\"a\tb\"}", Status::syntax},
        {"invalid UTF-8", "{\"x\":\"\xc3\x28\"}", Status::syntax},
        {"overlong UTF-8", "{\"x\":\"\xc0\xaf\"}", Status::syntax},
        {"encoded surrogate", "{\"x\":\"\xed\xa0\x80\"}", Status::syntax},
        {"two roots", "{}{}", Status::syntax},
        {"unclosed", R"({"models":[)", Status::syntax},
        {"deep", std::string(600, '[') + std::string(600, ']'), Status::tooDeep},
        {"root list", "[]", Status::shape},
        {"slug a number", R"({"models":[{"slug":1}]})", Status::shape},
    };
    for (const auto& [name, text, status] : cases)
        EXPECT_EQ(scanCatalog(text).status, status) << name;
    // Escapes in keys and values are decoded and null entries are passed over. When an object has
    // both SLUG and slug, the string is taken whichever comes first, as the case-insensitive Rules
    // case shows with the order reversed.
    auto escaped =
        scanCatalog(R"({"models":[{"\u0073lug":"\u00e9\ud83d\ude00\n"},null,{"SLUG":"x","slug":null}]})");
    ASSERT_EQ(escaped.status, Status::ok);
    EXPECT_EQ(escaped.slugs, (std::vector<std::string>{"\xc3\xa9\xf0\x9f\x98\x80\n", "x"}));
}

// Plain text is skipped a word at a time: a byte that ends the plain run is
// found wherever it falls in a long text, and the slug keeps every byte.
TEST(Catalogue, ModelCatalogueScannerFindsEveryStopInLongTexts) {
    using Status = CatalogScan::Status;
    // One kind of byte that ends a plain run; an empty value marks an expected syntax error.
    struct Stop {
        const char* name;
        std::string raw;    // as written inside the JSON string
        std::string value;  // what the slug holds for it; empty: a syntax error
    };
    const Stop stops[] = {
        {"escaped quote", "\\\"", "\""},
        {"escaped backslash", "\\\\", "\\"},
        {"two-byte UTF-8", "\xc3\xa9", "\xc3\xa9"},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"raw tab", "\t", ""},
        {"raw NUL", std::string(1, '\0'), ""},
        {"invalid UTF-8", "\xff", ""},
    };
    for (const Stop& stop : stops) {
        for (std::size_t before = 0; before < 20; ++before) {
            // The stop follows 0 to 19 'a's and is followed by before % 11 'b's, so the stop and
            // the closing quote fall at many offsets from the string's start.
            const std::string head(before, 'a'), tail(before % 11, 'b');
            auto got = scanCatalog("{\"models\":[{\"slug\":\"" + head + stop.raw + tail + "\"}]}");
            if (stop.value.empty()) {
                EXPECT_EQ(got.status, Status::syntax) << stop.name << " after " << before;
                continue;
            }
            ASSERT_EQ(got.status, Status::ok) << stop.name << " after " << before;
            // The bytes around the stop stay as they were, and an escape becomes the character it
            // stands for.
            EXPECT_EQ(got.slugs, std::vector<std::string>{head + stop.value + tail})
                << stop.name << " after " << before;
        }
    }
    // The closing quote at every distance from the opening one.
    for (std::size_t n = 0; n < 20; ++n)
        EXPECT_EQ(scanCatalog("{\"models\":[{\"slug\":\"" + std::string(n, 'a') + "\"}]}").slugs,
                  std::vector<std::string>{std::string(n, 'a')});
}

}  // namespace
}  // namespace kestrive
