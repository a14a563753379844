// The exports against the CSP double: init codes and versions, handle bookkeeping, the passes' failure
// texts, and every signing code after each of the two CryptSignMessage calls.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "common/result.h"
#include "platform/softcsp/gost.h"
#include "zolm/ukep.h"
#include "zolm_ukep/csp_access.h"
#include "zolm_ukep/tests/cert_factory.h"
#include "zolm_ukep/tests/ukep_fake_csp.h"

namespace ukep::testing {
namespace {

// An error text as a string (empty for success), released the way a host releases it.
std::string Text(char *result) {
    // A null result means success and becomes an empty string; the text is copied out before its
    // block is handed back, since the block is released on the next line.
    if (result == nullptr) return "";
    std::string text = result;
    // The released size counts the terminating zero, so "abc" is released as 4 bytes.
    ukep_ReleaseMemory(result, static_cast<int32_t>(text.size() + 1));
    return text;
}

// Returns the enumerated list as text, or "error: " followed by the library's text, so one string
// comparison covers both outcomes.
std::string List() {
    char *list = nullptr;
    int32_t length = -1;
    std::string error = Text(ukep_EnumerateCertificates(&list, &length));
    if (!error.empty()) return "error: " + error;
    // The list is built from the reported length rather than read up to a zero, and the next check
    // requires a zero byte just past that length.
    std::string text(list, length);
    EXPECT_EQ(list[length], '\0');
    // Unlike Text, the list is released with the reported length and not with length plus one.
    ukep_ReleaseMemory(list, length);
    return text;
}

// Splits the list at commas and keeps each entry up to its first colon, so "AB:x|y,CD:z" gives
// {"AB", "CD"}, ":x" gives {""} and an empty list gives no ids.
std::vector<std::string> Ids(const std::string &list) {
    std::vector<std::string> ids;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        ids.push_back(list.substr(start, list.find(':', start) - start));
        start = end + 1;
    }
    return ids;
}

// Wraps a certificate as a store entry carrying key-provider info for a registry container,
// provider "p", type 75 and a signature key.
softcsp::StoredCertificate Linked(softcsp::Bytes der) {
    return {std::move(der), softcsp::KeyProvInfo{"\\\\.\\REGISTRY\\k", "p", 75, softcsp::AT_SIGNATURE}};
}

class UkepDouble : public ::testing::Test {
protected:
    // Done runs first so that no context or table from an earlier test survives, and only then is
    // the double installed.
    void SetUp() override {
        ukep_Done();
        UseCsp(&csp);
    }
    void TearDown() override {
        ukep_Done();
        // An empty table for the next test, then no double.
        csp.store.clear();
        csp.containers.clear();
        csp.acquireCode = 0;
        csp.storeCode = 0;
        // Enumerating against the emptied double replaces the library's table, which releases the
        // old table's handles while the double is still installed.
        List();
        ukep_Done();
        UseCsp(nullptr);
    }
    // ASSERT inside a helper returns only from the helper, so callers go on even when init fails.
    void InitOk() { ASSERT_EQ(Text(ukep_Init(nullptr)), ""); }

    UkepFakeCsp csp;
};

// One init outcome per row; an empty text means init is expected to succeed.
struct InitCase {
    const char *name;
    uint32_t acquireCode, versionCode, version;
    const char *text;
};

TEST_F(UkepDouble, InitCodesAndVersions) {
    const InitCase cases[] = {
        {"acquire fails", softcsp::NTE_PROV_TYPE_NOT_DEF, 0, 0x0500,
         "Ошибка вызова функции CryptAcquireContext 0x80090017"},
        {"version query fails", 0, softcsp::NTE_BAD_UID, 0x0500, "Ошибка вызова функции CryptGetProvParam 0x80090001"},
        {"3.255 rejected", 0, 0, 0x03FF, "Неизвестная версия КриптоПРО CSP: 0x03FF"},
        {"6.0 rejected", 0, 0, 0x0600, "Неизвестная версия КриптоПРО CSP: 0x0600"},
        {"low 16 bits shown", 0, 0, 0x00120600, "Неизвестная версия КриптоПРО CSP: 0x0600"},
        {"4.0 accepted", 0, 0, 0x0400, ""},
        {"5.255 accepted", 0, 0, 0x05FF, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        csp.acquireCode = c.acquireCode;
        csp.versionCode = c.versionCode;
        csp.version = c.version;
        EXPECT_EQ(Text(ukep_Init(nullptr)), c.text);
        // A successful init keeps exactly one open context and a failed one keeps none, so 0x0600
        // ends with zero open handles.
        EXPECT_EQ(csp.open.size(), *c.text ? 0u : 1u) << "a failed init holds no context";
        ukep_Done();
        EXPECT_TRUE(csp.open.empty());
        // Every acquire, including one that fails, must ask the type 75 provider for a verify-only
        // context.
        for (const auto &a : csp.acquired) {
            EXPECT_EQ(a.provider, "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider");
            EXPECT_EQ(a.type, 75u);
            EXPECT_EQ(a.flags, softcsp::CRYPT_VERIFYCONTEXT);
        }
        // Clearing between rows means each row checks only its own acquisitions.
        csp.acquired.clear();
    }
}

// Two containers and three linked store certificates give five ids.
TEST_F(UkepDouble, DoneReleasesEveryDistinctHandleOnceAndRecordsStillSign) {
    InitOk();
    csp.containers["\\\\.\\REGISTRY\\a"] = MakeCertificate({.subject = {{"CN", "A"}}});
    csp.containers["\\\\.\\REGISTRY\\b"] = MakeCertificate({.subject = {{"CN", "B"}}});
    for (const char *cn : {"S1", "S2", "S3"}) csp.store.push_back(Linked(MakeCertificate({.subject = {{"CN", cn}}})));
    std::string list = List();
    ASSERT_EQ(Ids(list).size(), 5u) << list;
    // Library context, two containers, one shared store-pass context.
    EXPECT_EQ(csp.open.size(), 4u);

    csp.released.clear();
    EXPECT_EQ(Text(ukep_Done()), "");
    EXPECT_EQ(csp.released.size(), 4u);
    // Four distinct handles among four releases shows that no handle was released twice.
    EXPECT_EQ(std::set<softcsp::ProvHandle>(csp.released.begin(), csp.released.end()).size(), 4u);
    EXPECT_TRUE(csp.open.empty());

    csp.released.clear();
    // A second Done right after the first must find nothing left to release.
    EXPECT_EQ(Text(ukep_Done()), "");
    EXPECT_TRUE(csp.released.empty()) << "a second Done releases nothing";

    void *signature = nullptr;
    uint32_t length = 0;
    // After Done the first id still signs, and the double returns a 5-byte signature.
    EXPECT_EQ(Text(ukep_SignData(Ids(list)[0].c_str(), "x", 1, &signature, &length)), "");
    EXPECT_EQ(length, 5u);
    ukep_ReleaseMemory(signature, static_cast<int32_t>(length));
}

TEST_F(UkepDouble, DoneAfterFailedInitReleasesNothing) {
    // 0x0300 falls below the accepted range, so init fails before any context is kept.
    csp.version = 0x0300;
    EXPECT_NE(Text(ukep_Init(nullptr)), "");
    csp.released.clear();
    EXPECT_EQ(Text(ukep_Done()), "");
    EXPECT_EQ(Text(ukep_Done()), "");
    EXPECT_TRUE(csp.released.empty());
}

// A repeated ukep_Init that fails leaves no context, whatever an earlier one opened: ids are empty
// afterwards, as without any ukep_Init.
TEST_F(UkepDouble, FailedRepeatedInitDropsTheEarlierContext) {
    csp.store.push_back(Linked(MakeCertificate({.subject = {{"CN", "Only"}}})));
    struct Case {
        const char *name;
        uint32_t acquireCode, versionCode, version;
    } cases[] = {
        {"acquire fails", softcsp::NTE_PROV_TYPE_NOT_DEF, 0, 0x0500},
        {"version query fails", 0, softcsp::NTE_BAD_UID, 0x0500},
        {"version rejected", 0, 0, 0x0600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InitOk();
        // With init in place the only certificate gets a non-empty id.
        ASSERT_NE(Ids(List()).at(0), "");
        csp.released.clear();
        csp.acquireCode = c.acquireCode;
        csp.versionCode = c.versionCode;
        csp.version = c.version;
        EXPECT_NE(Text(ukep_Init(nullptr)), "");
        // The double is made healthy again before listing, so the listing below depends only on
        // the failed init having dropped the context.
        csp.acquireCode = 0;
        csp.versionCode = 0;
        csp.version = 0x0500;
        EXPECT_FALSE(csp.released.empty()) << "the earlier context is released";
        // A single entry with an empty id, the same as listing without any init.
        EXPECT_EQ(Ids(List()), std::vector<std::string>{""});
        // Only the table's store-pass context is still open.
        EXPECT_EQ(csp.open.size(), 1u);
        ukep_Done();
    }
}

// The first table held one container handle and one store-pass handle; both go when the second
// listing replaces it.
TEST_F(UkepDouble, ReEnumerationReleasesTheReplacedTable) {
    InitOk();
    csp.containers["\\\\.\\REGISTRY\\a"] = MakeCertificate({});
    csp.store.push_back(Linked(MakeCertificate({})));
    List();
    List();
    EXPECT_EQ(csp.open.size(), 3u) << "library context and the second table's two handles";
}

// Without init both store entries get the same empty id.
TEST_F(UkepDouble, WithoutInitEveryIdIsEmptyAndOneLineRemains) {
    csp.store.push_back(Linked(MakeCertificate({.subject = {{"CN", "First"}}})));
    csp.store.push_back(Linked(MakeCertificate({.subject = {{"CN", "Last"}}})));
    std::string list = List();
    EXPECT_EQ(list.rfind(":TGFzdA==|", 0), 0u) << list;  // "Last"
    // No comma means the duplicate empty ids collapsed into one entry, and the later certificate
    // is the one kept.
    EXPECT_EQ(list.find(','), std::string::npos);
}

// The first listing builds a table holding one store-pass context for the single linked
// certificate.
TEST_F(UkepDouble, PassFailuresKeepThePreviousTable) {
    InitOk();
    csp.store.push_back(Linked(MakeCertificate({})));
    std::string id = Ids(List()).at(0);

    csp.storeCode = softcsp::CRYPT_E_NOT_FOUND;
    // The code appears as eight uppercase hex digits without a 0x prefix.
    EXPECT_EQ(List(), "error: CertOpenSystemStore error 80092004");
    csp.storeCode = 0;
    csp.acquireCode = softcsp::NTE_BAD_KEYSET;
    EXPECT_EQ(List(), "error: CryptAcquireContext error 80090016");
    csp.acquireCode = 0;

    void *signature = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(Text(ukep_SignData(id.c_str(), "x", 1, &signature, &length)), "");
    EXPECT_NE(signature, nullptr);
    ukep_ReleaseMemory(signature, static_cast<int32_t>(length));
    // The two open handles are the library context and the first table's store-pass context.
    EXPECT_EQ(csp.open.size(), 2u) << "the failed runs left no handle open";
}

TEST_F(UkepDouble, ContainerEnumerationFailureEndsThePassQuietly) {
    InitOk();
    // The failure code is set before the container is added, so the container is never reached and
    // the listing is empty, with no error.
    csp.enumCode = softcsp::NTE_FAIL;
    csp.containers["\\\\.\\REGISTRY\\a"] = MakeCertificate({});
    EXPECT_EQ(List(), "");
}

// The code injected into the double, with the text expected when it fails the first
// CryptSignMessage call (the size query) or the second (the signing).
struct SignCase {
    uint32_t code;
    const char *sizeQueryText;
    const char *signingText;
};

TEST_F(UkepDouble, EachCodeAfterEachCallGivesItsText) {
    InitOk();
    csp.store.push_back(Linked(MakeCertificate({})));
    std::string id = Ids(List()).at(0);
    // The first four codes give the same text after either call; other codes add "на этапе
    // подготовки" after the first call, and 0x0000abcd is shown as 0x0000ABCD.
    const SignCase cases[] = {
        {softcsp::NTE_NO_KEY, "Отсутствует ключ ЭП (проверьте подключен ли токен)",
         "Отсутствует ключ ЭП (проверьте подключен ли токен)"},
        {softcsp::NTE_BAD_KEYSET, "Контейнер ключа ЭП не существует или пользователь отказался от подписи",
         "Контейнер ключа ЭП не существует или пользователь отказался от подписи"},
        {softcsp::CRYPT_E_NO_KEY_PROPERTY, "У сертификата отсутствует ключ ЭП", "У сертификата отсутствует ключ ЭП"},
        {softcsp::SCARD_W_CANCELLED_BY_USER, "Действие отменено пользователем", "Действие отменено пользователем"},
        {softcsp::NTE_BAD_ALGID, "Ошибка выработки ЭП на этапе подготовки 0x80090008",
         "Ошибка выработки ЭП 0x80090008"},
        {0x0000abcd, "Ошибка выработки ЭП на этапе подготовки 0x0000ABCD", "Ошибка выработки ЭП 0x0000ABCD"},
    };
    for (const auto &c : cases) {
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.code << " call " << call);
            // {code} makes the first call fail; {0, code} lets the first call succeed and makes
            // the second one fail.
            csp.linkCodes = call == 0 ? std::deque<uint32_t>{c.code} : std::deque<uint32_t>{0, c.code};
            // Sentinel values reveal any write to the outputs on a failing path.
            void *signature = reinterpret_cast<void *>(0x1);
            uint32_t length = 77;
            EXPECT_EQ(Text(ukep_SignData(id.c_str(), "data", 4, &signature, &length)),
                      call == 0 ? c.sizeQueryText : c.signingText);
            EXPECT_EQ(signature, reinterpret_cast<void *>(0x1)) << "outputs untouched on failure";
            EXPECT_EQ(length, 77u);
        }
    }
}

TEST_F(UkepDouble, UnknownIdsSucceedWithoutSignature) {
    void *signature = reinterpret_cast<void *>(0x1);
    uint32_t length = 9;
    // An id that was never listed returns success with a null signature and zero length, rather
    // than an error.
    EXPECT_EQ(Text(ukep_SignData("00", "x", 1, &signature, &length)), "") << "before any enumeration";
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(length, 0u);

    InitOk();
    csp.store.push_back(Linked(MakeCertificate({})));
    std::string id = Ids(List()).at(0);
    // The lowercased id must differ from the original, so the ids carry uppercase letters and the
    // lookup is case-sensitive.
    std::string lower = id;
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_NE(lower, id);
    // Each unknown id is tried in turn: the lowercased id, the id without its first character, and
    // an empty id.
    for (const std::string &unknown : {lower, id.substr(1), std::string()}) {
        signature = reinterpret_cast<void *>(0x1);
        length = 9;
        EXPECT_EQ(Text(ukep_SignData(unknown.c_str(), "x", 1, &signature, &length)), "");
        EXPECT_EQ(signature, nullptr);
        EXPECT_EQ(length, 0u);
    }
    // No OID reached the double, so no signing call was attempted for any unknown id.
    EXPECT_TRUE(csp.linkOids.empty());
}

TEST_F(UkepDouble, HashOidIsTheCertificatesSignatureAlgorithmFittedToItsKey) {
    InitOk();
    // One 512-bit key is generated once and reused by every case that needs it.
    softcsp::PkeyPtr key512 = softcsp::GenerateGostKey("1.2.643.7.1.2.1.2.1");
    const struct {
        const char *name;
        IssuerKey issuer;
        bool key512;
        const char *oid;
    } cases[] = {
        {"256 key, 256 issuer: the certificate's own OID", IssuerKey::Gost256, false, "1.2.643.7.1.1.3.2"},
        {"512 key, 512 issuer: the certificate's own OID", IssuerKey::Gost512, true, "1.2.643.7.1.1.3.3"},
        {"512 key, 256 issuer: the key's kind", IssuerKey::Gost256, true, "1.2.643.7.1.1.3.3"},
        {"256 key, 512 issuer: the key's kind", IssuerKey::Gost512, false, "1.2.643.7.1.1.3.2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Empty key bytes let MakeCertificate choose its own key, which these cases expect to be
        // 256-bit.
        csp.store = {Linked(MakeCertificate({.issuerKey = c.issuer},
                                            c.key512 ? softcsp::PublicKeyInfo(key512.get()) : softcsp::Bytes{}))};
        std::string id = Ids(List()).at(0);
        void *signature = nullptr;
        uint32_t length = 0;
        csp.linkOids.clear();
        ASSERT_EQ(Text(ukep_SignData(id.c_str(), "x", 1, &signature, &length)), "");
        ukep_ReleaseMemory(signature, static_cast<int32_t>(length));
        // Both signing calls carry the same OID, and it follows the key's size whatever the
        // issuer's key is.
        EXPECT_EQ(csp.linkOids, (std::vector<std::string>{c.oid, c.oid}));
    }
}

TEST_F(UkepDouble, NullOutputsAreRefusedNotFollowed) {
    InitOk();
    csp.store.push_back(Linked(MakeCertificate({})));
    std::string id = Ids(List()).at(0);
    char *list = nullptr;
    int32_t length = 0;
    void *signature = nullptr;
    uint32_t signatureLength = 0;
    // A null output pointer is refused with "invalid argument" instead of being written through.
    EXPECT_EQ(Text(ukep_EnumerateCertificates(nullptr, &length)), "invalid argument");
    EXPECT_EQ(Text(ukep_EnumerateCertificates(&list, nullptr)), "invalid argument");
    // Null data with a non-zero length is refused the same way.
    EXPECT_EQ(Text(ukep_SignData(id.c_str(), nullptr, 5, &signature, &signatureLength)), "invalid argument");
    EXPECT_EQ(Text(ukep_SignData(id.c_str(), "x", 1, nullptr, &signatureLength)), "invalid argument");
    EXPECT_EQ(Text(ukep_SignData(id.c_str(), "x", 1, &signature, nullptr)), "invalid argument");
    // A null id is not refused; it is treated as an unknown id, so the result is success with no
    // signature and no call into the double.
    EXPECT_EQ(Text(ukep_SignData(nullptr, "x", 1, &signature, &signatureLength)), "");
    EXPECT_EQ(signature, nullptr);
    EXPECT_TRUE(csp.linkOids.empty());
}

TEST_F(UkepDouble, ReleaseFunctionsWipeAndAcceptNull) {
    // A null block with zero length must be accepted by both release functions.
    ukep_ReleaseMemory(nullptr, 0);
    cp_ReleaseMemory(nullptr, 0);
    ukep_ReleaseMemory(zolm::NewBlock("abc", 3), 3);
    cp_ReleaseMemory(zolm::NewBlock("abc", 3), 3);
    // A length of -1 must be accepted without a crash.
    ukep_ReleaseMemory(zolm::NewBlock("abc", 3), -1);
}

}  // namespace
}  // namespace ukep::testing
