// minisign texts: signatures (.minisig), configured public keys and their Base64. Input: a signature text.
// A signature verifies only when it is one the key's owner made: the signed fields of anything that
// verifies are those of the two genuine signatures below (only the untrusted comment may differ). Base64
// decodes what it encodes.

#include "update/minisign.hpp"
#include "fuzz_support.hpp"

#include <openssl/evp.h>

using namespace tarnwick;
using namespace tarnwick::update;

namespace {

// A throwaway key pair made with the minisign tool for these runs; its secret key was not kept. The corpus
// holds its two signatures of `signed_text`, a prehashed one and a legacy one.
constexpr std::string_view public_key_file
    = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzdCODcyMzI3N0M2REJCRApS"
      "V1M5MjhaM01uSzRON0VlQTlxNkFONkZUemQ5NVVwelFmVFpkeWRKaFBJUU9YZ2tvSVFJQUdOVgo=";
constexpr std::string_view signed_text = "tarnwick fuzz: the file the signatures cover\n";
constexpr std::string_view genuine[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUS928Z3MnK4N2jbvIMsFA3FwyGn7iM7NnFg5G+AMR3fq+3PZwD4XK0HVVs7phAv86PfYu7w0YBK3DhHbeIf29PrqU8II4hPzgU=\n"
    "trusted comment: tarnwick 0.9.0\n"
    "Mr9AeimmMtkjsUgsI+XJ4Zi9kBxfRokgui/OOvRKmjngl6KGkKaEErH4hyPrsCs4wv5SJxZrSTLe6TTAWcn6Bw==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWS928Z3MnK4Nw5rOhgTV3ZbF/VLhhUJKe39ZFMIBgC+zpMojabxHTOCAQ5aCoKfCAN9JRNEemAS2jI9hpBNiR8oQflUKSXjPwY=\n"
    "trusted comment: legacy signature\n"
    "kwuaEAoUJix9IJCyzO93788O1DOjBpgnCd/uvb0G8OG+180fWAXhVXYDlzjJxWR5rmB+TJ664rbvP+MXTRAtCQ==\n",
};

bool same_signed_fields(Signature const& a, Signature const& b)
{
    return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature
        && a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

struct Fixture {
    PublicKey key;
    fs::path file;
    std::vector<Signature> signatures;

    Fixture()
    {
        auto k = parse_public_key(public_key_file);
        FUZZ_CHECK(k.ok(), "the test key reads");
        key = *k;
        file = fuzz::scratch_folder() / "signed.txt";
        fuzz::write_input(file, signed_text);
        for (auto text : genuine) {
            auto s = parse_signature(text);
            FUZZ_CHECK(s.ok(), std::string(text));
            FUZZ_CHECK(verify_file(key, *s, file).ok(), std::string(text));
            signatures.push_back(*s);
        }
    }
};

std::string base64_encode(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static Fixture const fixture;
    auto text = fuzz::as_text(data, size);

    if (auto signature = parse_signature(text)) {
        if (verify_file(fixture.key, *signature, fixture.file)) {
            bool genuine_one = std::any_of(fixture.signatures.begin(), fixture.signatures.end(),
                [&](Signature const& g) { return same_signed_fields(g, *signature); });
            FUZZ_CHECK(genuine_one, std::string(text));
        }
    }
    (void)parse_public_key(text);
    (void)parse_public_key(base64_encode(text));

    auto decoded = base64_decode(base64_encode(text));
    FUZZ_CHECK(decoded && *decoded == text, "");
    if (auto bytes = base64_decode(text))
        FUZZ_CHECK(bytes->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0), "");
    return 0;
}
