// Session start and end, callbacks, last error, file helpers and the GOST engine set-up.
#include "platform/mespro/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mespro {

// Keeps one process-wide library state behind Lib(): PKCS7Init starts a session in it, PKCS7Final
// and State::EndSession clear it, and RequireSession and RequireText guard calls by throwing
// Failure codes. The exported functions that can throw do their work in a lambda passed to Run.
// The file helpers read a regular file whole and replace a file through a temporary file, fsync
// and rename. Certificates are parsed as PEM, then as DER, and the last one read is cached with
// its bytes.
X509Ptr ParseCertificate(const std::string &bytes);

State &Lib() {
    // OpenSSL is set up first, so that its clean-up at exit runs after the state's keys are freed.
    static const bool openssl = InitOpenSslBeforeStaticState();
    static State state;
    (void)openssl;
    return state;
}

// Ends the session's data only: the callbacks, lastError and passwordKeyFile are not touched here,
// and insertCertificate goes back to true.
void State::EndSession() {
    initialised = false;
    directory.clear();
    privateKey.reset();
    certificates.clear();
    caCertificates.clear();
    contexts.clear();
    insertCertificate = true;
}

void RequireSession() {
    if (!Lib().initialised) throw Failure{MESPRO_E_NOT_INITIALISED};
}

const char *RequireText(const char *text) {
    // A null pointer and an empty text raise the same MESPRO_E_NULL.
    if (text == nullptr || *text == '\0') throw Failure{MESPRO_E_NULL};
    return text;
}

bool ReadWholeFile(const std::string &path, std::string &out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Folders, devices and FIFOs fail even when they open. A zero-length regular file succeeds
    // with out empty.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < out.size()) {
            ssize_t n = read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A zero return means end of file before the size fstat gave, as when the file shrank,
            // and fails the read; out keeps its resized length then.
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

bool WriteWholeFile(const std::string &path, const void *data, size_t length) {
    // The temporary file sits in the target's folder, so the rename stays on one file system and
    // replaces the target in one step.
    std::string temporary = path + ".tmp-XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) return false;
    const char *p = static_cast<const char *>(data);
    size_t left = length;
    bool ok = true;
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            ok = false;
        } else {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    ok = ok && fsync(fd) == 0;
    // close runs even after a failed write or fsync, so the descriptor is never leaked.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
    // On any failure the target keeps its old content and the temporary file is removed.
    if (!ok) unlink(temporary.c_str());
    return ok;
}

bool FileExists(const std::string &path) {
    struct stat st {};
    // Any name that stat resolves counts, folders included.
    return stat(path.c_str(), &st) == 0;
}

X509Ptr ReadCertificate(const std::string &bytes) {
    // The last certificate read is kept with its bytes: signing reads the same "cert.pem" each time.
    static std::string lastBytes;
    static X509Ptr last;
    // A hit hands out a new reference to the cached object, while last keeps its own; the caller
    // frees its copy as usual.
    if (last && bytes == lastBytes) {
        if (X509_up_ref(last.get()) != 1) throw std::bad_alloc();
        return X509Ptr(last.get());
    }
    X509Ptr cert = ParseCertificate(bytes);
    // The extra reference belongs to last, and reset drops the one held for the previous
    // certificate. When up_ref fails, the certificate is still returned but not cached.
    if (cert && X509_up_ref(cert.get()) == 1) {
        last.reset(cert.get());
        lastBytes = bytes;
    }
    return cert;
}

X509Ptr ParseCertificate(const std::string &bytes) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) throw std::bad_alloc();
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // When the PEM read fails, the same bytes are read as DER from the start; null when neither
    // form parses.
    if (!cert) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    }
    return cert;
}

}  // namespace mespro

using namespace mespro;

extern "C" {

// The second argument is ignored. The engine is checked before anything is cleared, so a failure
// leaves an earlier session as it was. A null directory is kept as an empty one.
int32_t PKCS7Init(const char *directory, int32_t) {
    return Run([&] {
        if (!GostEngineReady()) throw Failure{MESPRO_E_CRYPTO_INIT};
        State &lib = Lib();
        lib.EndSession();  // an earlier session that was not finished ends here
        lib.directory = directory != nullptr ? directory : "";
        lib.initialised = true;
    });
}

int32_t PKCS7Final(void) {
    return Run([] { Lib().EndSession(); });
}

// Read directly, outside Run.
int32_t GetMessageProLastError(void) { return Lib().lastError; }

int32_t SetRandInitCallbackFun(MesproKeyPressFn callback) {
    Lib().keyPress = callback;
    return 0;
}

int32_t SetKeysNewPasswordCallbackFun(MesproPasswordFn callback) {
    Lib().newPassword = callback;
    return 0;
}

int32_t SetKeysPasswordCallbackFun(MesproPasswordFn callback) {
    Lib().keyPassword = callback;
    return 0;
}

// The pointer stays valid only until passwordKeyFile is changed or the state ends.
const char *GetKeyFileNameForPassword(void) { return Lib().passwordKeyFile.c_str(); }

int32_t SetInputCodePage(int32_t codePage) {
    return Run([&] {
        // Only code page 1 is accepted; any other value gives MESPRO_E_NOT_SUPPORTED.
        if (codePage != 1) throw Failure{MESPRO_E_NOT_SUPPORTED};
    });
}

int32_t SetOutputCodePage(int32_t codePage) { return SetInputCodePage(codePage); }

void FreeBuffer(void *block) { std::free(block); }

}  // extern "C"
