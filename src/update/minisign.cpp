/*
 * Reads minisign public keys and signatures from their Base64 text into fixed byte layouts, and
 * verifies a file against them with OpenSSL's Ed25519. `parse_public_key` decodes the configured
 * text twice: once to reach the key file, then its key line. `parse_signature` reads the four
 * lines of a .minisig. `verify_file` checks the key id first, then the signature over the file's
 * bytes or their BLAKE2b-512 digest, then the global signature over the signature bytes followed
 * by the trusted comment. The deleters let every early return free the OpenSSL contexts and the
 * open file.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace tarnwick::update {

namespace {

    struct PkeyFree {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    struct MdCtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    // Consumes one line from `text` and drops a trailing "\r" for CRLF files. Past the end it
    // yields empty lines, so a missing line fails the caller's prefix or length check.
    std::string_view next_line(std::string_view& text)
    {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return line;
    }

    // Ed25519 takes no separate digest, hence the null digest in the init and the one-shot
    // `EVP_DigestVerify`. `sig` must point at 64 bytes, and both callers pass 64-byte arrays.
    bool ed25519_verify(std::array<std::uint8_t, 32> const& key, std::uint8_t const* sig, std::string_view message)
    {
        std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
            return false;
        return EVP_DigestVerify(
                   ctx.get(), sig, 64, reinterpret_cast<unsigned char const*>(message.data()), message.size())
            == 1;
    }

    // The file's bytes (the legacy form signs them whole) or their BLAKE2b-512 digest.
    Result<std::string> signed_message(fs::path const& file, bool prehashed)
    {
        std::unique_ptr<std::FILE, FileClose> in(std::fopen(file.c_str(), "rb"));
        if (!in)
            return fail(error_text({ errno, std::system_category() }));
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        // A context is needed only when hashing; the legacy form collects the bytes in `whole`
        // instead.
        if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1))
            return fail("BLAKE2b-512 is not available");
        std::string whole;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            auto n = std::fread(buffer.data(), 1, buffer.size(), in.get());
            if (n > 0) {
                if (prehashed)
                    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
                else
                    whole.append(buffer.data(), n);
            }
            // A short read means end of file or an error, and `ferror` tells them apart. A file
            // whose length is an exact multiple of the buffer ends on a later read of 0 bytes.
            if (n < buffer.size()) {
                if (std::ferror(in.get()))
                    return fail(error_text({ errno, std::system_category() }));
                break;
            }
        }
        if (!prehashed)
            return whole;
        std::string digest(64, '\0');
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1
            || length != 64)
            return fail("BLAKE2b-512 failed");
        return digest;
    }

    std::string key_id_text(KeyId const& id)
    {
        // minisign prints the id as the little-endian number it is.
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        // Counts `i` down from 7 to 0, so the last byte is printed first, giving 16 uppercase hex
        // digits.
        for (auto i = id.size(); i-- > 0;) {
            out.push_back(hex[id[i] >> 4]);
            out.push_back(hex[id[i] & 15]);
        }
        return out;
    }

} // namespace

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool letter
            = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // "=" is accepted only in the last two places, and in the second-to-last only when the
        // last is "=" too, so "ab=c" is refused.
        bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!letter && !padding)
            return std::nullopt;
    }
    // Three bytes per four characters, before the padding is taken off.
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts each "=" of the padding as a zero byte.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Example: 8 characters ending in "==" give `n` = 6, less 2, so 4 bytes.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view configured)
{
    auto file = base64_decode(configured);
    if (!file)
        return fail("the update key is not Base64 text");
    std::string_view text = *file;
    if (!next_line(text).starts_with("untrusted comment:"))
        return fail("the update key is not a minisign public-key file");
    auto raw = base64_decode(next_line(text));
    // 42 bytes: the algorithm "Ed" in 2, the key id in 8, and the Ed25519 key in 32.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return fail("the update key is not an Ed25519 minisign key");
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Result<Signature> parse_signature(std::string_view text)
{
    if (!next_line(text).starts_with("untrusted comment:"))
        return fail("the signature has no untrusted comment line");
    auto raw = base64_decode(next_line(text));
    // 74 bytes: the algorithm in 2, the key id in 8, and the signature in 64.
    if (!raw || raw->size() != 74)
        return fail("the signature line is not a minisign signature");
    Signature sig;
    auto algorithm = raw->substr(0, 2);
    if (algorithm == "ED")
        sig.prehashed = true;
    else if (algorithm != "Ed")
        return fail("the signature's algorithm is unknown");
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());

    constexpr std::string_view prefix = "trusted comment: ";
    auto comment = next_line(text);
    if (!comment.starts_with(prefix))
        return fail("the signature has no trusted comment");
    // Kept without the prefix; this exact text is what the global signature covers.
    sig.trusted_comment = comment.substr(prefix.size());
    auto global = base64_decode(next_line(text));
    if (!global || global->size() != 64)
        return fail("the signature's global signature is missing or malformed");
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

Status verify_file(PublicKey const& key, Signature const& signature, fs::path const& file)
{
    // Checked before the file is opened, so a package signed with another key fails without being
    // read.
    if (signature.key_id != key.key_id)
        return fail("the package was signed with another key (" + key_id_text(signature.key_id) + ", expected "
            + key_id_text(key.key_id) + ")");
    auto message = signed_message(file, signature.prehashed);
    if (!message)
        return std::move(message).failure().wrap("the package cannot be read");
    if (!ed25519_verify(key.key, signature.signature.data(), *message))
        return fail("the package's signature does not verify");
    // The global message is the 64 signature bytes followed by the trusted comment, with nothing
    // between them.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (!ed25519_verify(key.key, signature.global_signature.data(), global))
        return fail("the signature's trusted comment does not verify");
    return {};
}

} // namespace tarnwick::update
