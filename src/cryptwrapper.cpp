/*
 * Thin helpers over LibTomCrypt for RSA keys and signatures. initCrypt must run first: it
 * registers the sprng generator and the SHA-1 hash and stores their indices for every later call.
 * Every library return code passes through throwCryptError, which turns anything but CRYPT_OK into
 * a crypt_exception. Signing and verifying hash the data with SHA-1 and use RSA PKCS#1 PSS with a
 * salt length of 8. Keys are exported to and imported from files.
 */
#include "cryptwrapper.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace {
// -1 is no registered index; it holds until initCrypt has run. Atomic so that any thread can read
// the indices.
std::atomic<int> g_HashIndex{-1};
std::atomic<int> g_PrngIndex{-1};

const unsigned long kSha1Length = 20;
// Bounds the exported key, a key file read and each read chunk.
const unsigned long kKeyBufferSize = 2048;

struct FileCloser
{
    void operator()(std::FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

void sha1Of(const unsigned char* data, unsigned long length, unsigned char* digest)
{
    // In/out: the digest buffer's capacity on entry, the length written on return.
    unsigned long digestLength = kSha1Length;
    throwCryptError("hash_memory",
                    hash_memory(g_HashIndex.load(), data, length, digest, &digestLength));
}
} // namespace

void throwCryptError(const char* operation, int errorCode)
{
    if (errorCode == CRYPT_OK)
        return;
    // A null operation leaves only ": " before the library's text.
    std::string text(operation ? operation : "");
    text += ": ";
    const char* libraryText = error_to_string(errorCode);
    text += libraryText ? libraryText : "unknown error";
    throw crypt_exception(text);
}

void initCrypt()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sha1");
    // Selects LibTomMath as the big-number backend that the RSA calls need.
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    // find_hash and find_prng give -1 for a name that is not registered.
    g_HashIndex = find_hash("sha1");
    g_PrngIndex = find_prng("sprng");
}

int cryptHashIndex()
{
    return g_HashIndex.load();
}

int cryptPrngIndex()
{
    return g_PrngIndex.load();
}

void importKey(rsa_key* key, const unsigned char* data, unsigned long length)
{
    throwCryptError("rsa_import", rsa_import(data, length, key));
}

bool verifySignature(rsa_key* key, const unsigned char* data, unsigned long dataLength,
                     const unsigned char* signature, unsigned long signatureLength)
{
    unsigned char digest[kSha1Length];
    sha1Of(data, dataLength, digest);
    int valid = 0;
    // An unusable signature throws, but a well-formed one that does not match only leaves valid at
    // 0 and returns false.
    throwCryptError("rsa_verify_hash",
                    rsa_verify_hash_ex(signature, signatureLength, digest, kSha1Length,
                                       LTC_PKCS_1_PSS, g_HashIndex.load(), 8, &valid, key));
    return valid == 1;
}

void signData(rsa_key* key, const unsigned char* data, unsigned long length, unsigned char* out,
              unsigned long* outLength)
{
    unsigned char digest[kSha1Length];
    sha1Of(data, length, digest);
    throwCryptError("rsa_sign_hash",
                    rsa_sign_hash_ex(digest, kSha1Length, out, outLength, LTC_PKCS_1_PSS, nullptr,
                                     g_PrngIndex.load(), g_HashIndex.load(), 8, key));
}

void makeKey(rsa_key* key)
{
    // The size is in bytes: 128 gives a 1024-bit key with public exponent 65537.
    throwCryptError("rsa_make_key", rsa_make_key(nullptr, g_PrngIndex.load(), 128, 65537, key));
}

void exportKeyToFile(rsa_key* key, int type, const std::string& path)
{
    unsigned char buffer[kKeyBufferSize];
    unsigned long length = sizeof(buffer);
    // A key whose export needs more than kKeyBufferSize bytes makes rsa_export fail, and that
    // error throws.
    throwCryptError("rsa_export", rsa_export(buffer, &length, type, key));
    if (!writeWholeFile(path, buffer, length))
        throw crypt_exception("Could not write key file " + path);
}

void importKeyFromFile(rsa_key* key, const std::string& path)
{
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        throw crypt_exception("Could not open key file " + path);
    unsigned char buffer[kKeyBufferSize];
    // At most kKeyBufferSize bytes are read; anything beyond them is not passed to importKey.
    const size_t length = std::fread(buffer, 1, sizeof(buffer), f.get());
    importKey(key, buffer, static_cast<unsigned long>(length));
}

bool readWholeFile(const std::string& path, std::vector<unsigned char>& buffer,
                   unsigned long& length, unsigned long maxLength)
{
    buffer.clear();
    length = 0;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    unsigned char chunk[kKeyBufferSize];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof(chunk), f.get());
        if (got > 0) {
            // Checked before appending, widened to avoid overflow. Example: with maxLength 4096
            // and 4096 bytes held, one more byte fails the read and empties the buffer.
            if (static_cast<unsigned long long>(buffer.size()) + got > maxLength) {
                buffer.clear();
                return false;
            }
            buffer.insert(buffer.end(), chunk, chunk + got);
        }
        // A short read means end of file or an error; ferror below tells the two apart.
        if (got < sizeof(chunk))
            break;
    }
    if (std::ferror(f.get())) {
        buffer.clear();
        return false;
    }
    length = static_cast<unsigned long>(buffer.size());
    return true;
}

bool writeWholeFile(const std::string& path, const unsigned char* data, unsigned long length)
{
    FilePtr f(std::fopen(path.c_str(), "wb"));
    if (!f)
        return false;
    // A length of 0 writes nothing and leaves an empty file.
    if (length > 0 && std::fwrite(data, 1, length, f.get()) != length)
        return false;
    // Released so the deleter does not close the file a second time; fclose's result catches a
    // failed flush of buffered data.
    return std::fclose(f.release()) == 0;
}
