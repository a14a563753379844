// zolm-exit-host: loads one library, leaves it holding keys, contexts or connections, and returns from
// main without any Done call or dlclose, as most applications end. Its exit status tells whether the
// library's state survives the process's own clean-up (static destructors, OpenSSL's exit handler,
// the sanitizers' leak check). The host itself never calls OpenSSL, so the library is the first to.
//
// Usage: zolm-exit-host KIND LIBRARY WORKDIR [ARGUMENT]
//   cryptopro, messagepro  a provider plug-in: cp_Init and cp_GenerateKey
//   ukep                   ukep_Init, the list and a signature with its first certificate
//   pcsc                   a reader opened and one command sent (ARGUMENT: the reader)
//   https                  libhttps.so: a transport started and one request (ARGUMENT: a loopback port)
//   mespro                 libmespro.so: a session with a key store and a private key loaded
//   softcsp                libsoftcsp.so: the CSP kept in a static, a container with a new key open
// Exit status: 0 when the work succeeded and the process ended cleanly; 3 when the work failed.
#include <dlfcn.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/mespro/mespro.h"
#include "platform/softcsp/csp.h"
#include "testing/test_host.h"
#include "zolm/https.h"
#include "zolm/pcsc.h"
#include "zolm/provider.h"
#include "zolm/ukep.h"

namespace {

constexpr int kWorkFailed = 3;

// The open reader stays with the host, as an application keeps it in its own state.
ReaderHandle *g_reader = nullptr;

struct Failed {
    std::string what;
};

template <typename Function>
Function *Find(void *library, const char *name) {
    void *symbol = dlsym(library, name);
    if (symbol == nullptr) throw Failed{std::string("no symbol ") + name};
    return reinterpret_cast<Function *>(symbol);
}

// A library error text (the caller releases it with `release`), as a failure.
template <typename Release>
void Check(const char *step, char *error, Release release) {
    if (error == nullptr) return;
    std::string text = error;
    release(error, static_cast<uint32_t>(text.size() + 1));
    throw Failed{std::string(step) + ": " + text};
}

void Provider(void *library, const std::string &directory) {
    auto release = Find<cp_ReleaseMemory_fn>(library, "cp_ReleaseMemory");
    auto done = [&](char *error, uint32_t length) { release(error, length); };
    // The host's media outlive main's return only as far as the library cares: it keeps none open.
    static zolm::testing::TestHost host;
    host.GiveKeys(std::string(64, 'k'));
    Check("cp_Init", Find<cp_Init_fn>(library, "cp_Init")(host.Table(), directory.c_str()), done);
    Check("cp_GenerateKey",
          Find<cp_GenerateKey_fn>(library, "cp_GenerateKey")(1, "pw", "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.1.3.2"),
          done);
}

void Ukep(void *library) {
    auto release = Find<ukep_ReleaseMemory_fn>(library, "ukep_ReleaseMemory");
    auto done = [&](char *error, uint32_t length) { release(error, static_cast<int32_t>(length)); };
    Check("ukep_Init", Find<ukep_Init_fn>(library, "ukep_Init")(nullptr), done);
    char *list = nullptr;
    int32_t length = 0;
    Check("ukep_EnumerateCertificates",
          Find<ukep_EnumerateCertificates_fn>(library, "ukep_EnumerateCertificates")(&list, &length), done);
    std::string text(list, static_cast<size_t>(length));
    release(list, length);
    if (text.empty()) throw Failed{"no certificate listed"};
    std::string id = text.substr(0, text.find(':'));
    void *signature = nullptr;
    uint32_t signatureLength = 0;
    Check("ukep_SignData",
          Find<ukep_SignData_fn>(library, "ukep_SignData")(id.c_str(), "data", 4, &signature, &signatureLength), done);
    release(signature, static_cast<int32_t>(signatureLength));
}

void Pcsc(void *library, const std::string &reader) {
    auto release = Find<pcsc_ReleaseMemory_fn>(library, "pcsc_ReleaseMemory");
    uint8_t atr[64];
    uint32_t atrLength = sizeof atr;
    Check("pcsc_OpenReader",
          Find<pcsc_OpenReader_fn>(library, "pcsc_OpenReader")(reader.c_str(), &g_reader, atr, &atrLength), release);
    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    uint8_t *response = nullptr;
    uint32_t responseLength = 0;
    Check("pcsc_SendCommand",
          Find<pcsc_SendCommand_fn>(library, "pcsc_SendCommand")(g_reader, select, sizeof select, 3, &response,
                                                                 &responseLength),
          release);
    release(response, responseLength);
}

void Https(void *library, const std::string &port) {
    auto release = Find<https_Release_fn>(library, "https_Release");
    auto check = [&](const char *step, int32_t result, char *error) {
        if (result == 0) return;
        std::string text = error != nullptr ? error : "(no text)";
        release(error);
        throw Failed{std::string(step) + ": " + text};
    };
    char *error = nullptr;
    check("https_Start",
          Find<https_Start_fn>(library, "https_Start")("INTERNET_OPEN_TYPE_DIRECT", "user", "secret", &error), error);
    uint16_t status = 0;
    char *headers = nullptr;
    void *body = nullptr;
    uint32_t bodyLength = 0;
    check("https_Request",
          Find<https_Request_fn>(library, "https_Request")("127.0.0.1", std::atoi(port.c_str()), 0, "GET", "/", "",
                                                           nullptr, 0, 10000, &status, &headers, &body, &bodyLength,
                                                           &error),
          error);
    release(headers);
    release(body);
    if (status != 200) throw Failed{"https_Request: status " + std::to_string(status)};
}

void Mespro(void *library, const std::string &directory) {
    auto step = [](const char *name, int32_t code) {
        if (code != 0) throw Failed{std::string(name) + " returned " + std::to_string(code)};
    };
    std::string keyFile = directory + "key.der";
    step("PKCS7Init", Find<decltype(PKCS7Init)>(library, "PKCS7Init")(directory.c_str(), 0));
    step("PSE_Generation", Find<decltype(PSE_Generation)>(library, "PSE_Generation")(directory.c_str(), 0, 0, 0));
    step("NewKeysGenerationEx", Find<decltype(NewKeysGenerationEx)>(library, "NewKeysGenerationEx")(
                                    directory.c_str(), 0, keyFile.c_str(), "", 0));
    step("AddPSEPrivateKeyEx",
         Find<decltype(AddPSEPrivateKeyEx)>(library, "AddPSEPrivateKeyEx")(directory.c_str(), 0, keyFile.c_str(), ""));
}

// Linked rather than loaded: its interface is C++. Kept the way the plug-ins keep it.
void SoftCsp(const std::string &directory) {
    static const std::unique_ptr<softcsp::Csp> csp = softcsp::OpenSoftCsp(directory + "/csp", 0x0500);
    softcsp::ProvHandle handle = 0;
    auto step = [](const char *name, uint32_t code) {
        if (code != 0) throw Failed{std::string(name) + " returned " + std::to_string(code)};
    };
    step("AcquireContext", csp->AcquireContext(&handle, "\\\\.\\REGISTRY\\exit", softcsp::kProvider2012,
                                               softcsp::PROV_GOST_2012_256, softcsp::CRYPT_NEWKEYSET));
    step("SetSignatureParamSet", csp->SetSignatureParamSet(handle, "1.2.643.7.1.2.1.1.1"));
    step("GenerateKey", csp->GenerateKey(handle, softcsp::AT_KEYEXCHANGE));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::cerr << "usage: zolm-exit-host KIND LIBRARY WORKDIR [ARGUMENT]\n";
        return 2;
    }
    const std::string kind = argv[1], path = argv[2], work = argv[3], argument = argc > 4 ? argv[4] : "";
    try {
        if (kind == "softcsp") {
            SoftCsp(work);
            return 0;
        }
        void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) throw Failed{dlerror()};
        if (kind == "cryptopro") {
            setenv("ZOLM_CSP_DIR", (work + "/csp").c_str(), 1);
            Provider(library, "");
        } else if (kind == "messagepro") {
            Provider(library, path.substr(0, path.rfind('/') + 1));
        } else if (kind == "ukep") {
            Ukep(library);
        } else if (kind == "pcsc") {
            Pcsc(library, argument);
        } else if (kind == "https") {
            Https(library, argument);
        } else if (kind == "mespro") {
            Mespro(library, work + "/");  // libmespro appends file names to the directory as it is
        } else {
            throw Failed{"unknown kind " + kind};
        }
    } catch (const Failed &failure) {
        std::cerr << "zolm-exit-host: " << failure.what << "\n";
        return kWorkFailed;
    }
    return 0;  // no Done, no dlclose: the library's state meets the process's exit as it is
}
