/*
 * Compiled for syntax only, as C and as C++, for 32-bit x86, where the called function removes its
 * arguments (stdcall), once for each public header on its own (ZOLM_ABI_CHECK_HEADER names it). Every
 * export and every host callback is assigned to a pointer whose type is spelled out here, independently
 * of the headers' own typedefs, so a header that loses or changes the calling convention of any of
 * them fails this compilation.
 */
#include ZOLM_ABI_CHECK_HEADER

#if !defined(__i386__)
#error "this check is meant for -m32"
#endif

/* The negative build of the check expects the default convention, to prove that a mismatch fails. */
#if defined(ZOLM_ABI_CHECK_EXPECT_DEFAULT)
#define STDCALL
#else
/* Spelled on each pointer type below. Under stdcall the callee pops its own arguments, so a caller
   and callee that disagree on the convention leave the stack pointer off by the arguments' size. */
#define STDCALL __attribute__((stdcall))
#endif

#if defined(ZOLM_PROVIDER_H)
/* Provider plug-in exports. */
char *(STDCALL *const check_cp_Init)(const HostTable *, const char *) = &cp_Init;
/* (void) rather than () keeps the type a prototype in C as well, so the parameter list is checked
   in both languages. */
void(STDCALL *const check_cp_Done)(void) = &cp_Done;
const ProviderInfo *(STDCALL *const check_cp_Info)(void) = &cp_Info;
char *(STDCALL *const check_cp_GenerateKey)(uint32_t, const char *, const char *, const char *) = &cp_GenerateKey;
char *(STDCALL *const check_cp_MakeRequest)(uint32_t, const char *, const char *) = &cp_MakeRequest;
char *(STDCALL *const check_cp_MakeRequestCMC)(uint32_t, const char *, const char *, const char *,
                                               const char *) = &cp_MakeRequestCMC;
/* Three uint32_t and a pointer, matching the definition the plug-ins link in, which writes 1
   through the last one. */
char *(STDCALL *const check_cp_StoreCertificate)(uint32_t, uint32_t, uint32_t, int32_t *) = &cp_StoreCertificate;
char *(STDCALL *const check_cp_ActivateKey)(uint32_t) = &cp_ActivateKey;
char *(STDCALL *const check_cp_DeactivateKey)(uint32_t) = &cp_DeactivateKey;
char *(STDCALL *const check_cp_DestroyKey)(uint32_t) = &cp_DestroyKey;
char *(STDCALL *const check_cp_CopyKey)(uint32_t, uint32_t, int32_t *) = &cp_CopyKey;
/* Eight 4-byte arguments on this target, so the callee removes 32 bytes on return; an added or
   dropped parameter in the header makes this assignment ill-typed. */
char *(STDCALL *const check_cp_SignData)(uint32_t, const char *, const void *, uint32_t, uint32_t, void **, uint32_t *,
                                         char **) = &cp_SignData;
char *(STDCALL *const check_cp_CheckPassword)(uint32_t, const char *, int32_t *) = &cp_CheckPassword;
char *(STDCALL *const check_cp_ChangePassword)(uint32_t, const char *, const char *) = &cp_ChangePassword;
void(STDCALL *const check_cp_ReleaseMemory)(void *, uint32_t) = &cp_ReleaseMemory;

/* The host callbacks a plug-in calls through the host table. */
void CheckHostTable(const HostTable *table);
/* Assigning each table member to a local whose type is written out here checks the callbacks'
   types without calling any of them; the casts to void only keep the unused locals from warning. */
void CheckHostTable(const HostTable *table) {
    int32_t(STDCALL * generalRelease)(uint32_t, void *, uint32_t) = table->general->releaseMemory;
    int32_t(STDCALL * confirm)(uint32_t, const char *) = table->general->confirm;
    int32_t(STDCALL * readFile)(uint32_t, const char *, void **, uint32_t *) = table->medium->readFile;
    int32_t(STDCALL * writeFile)(uint32_t, const char *, const void *, uint32_t) = table->medium->writeFile;
    int32_t(STDCALL * deleteFile)(uint32_t, const char *) = table->medium->deleteFile;
    int32_t(STDCALL * renameFile)(uint32_t, const char *, const char *) = table->medium->renameFile;
    int32_t(STDCALL * fileExists)(uint32_t, const char *, int32_t *) = table->medium->fileExists;
    int32_t(STDCALL * getSerialNumber)(uint32_t, char **) = table->medium->getSerialNumber;
    int32_t(STDCALL * getPath)(uint32_t, char **) = table->medium->getPath;
    int32_t(STDCALL * mediumRelease)(uint32_t, void *, uint32_t) = table->medium->releaseMemory;
    int32_t(STDCALL * keyPress)(uint32_t, int32_t, uint32_t, int32_t, char *) = table->keyboard->keyPress;
    /* Returns a string, unlike the other callbacks' int32_t, so a change of return type is caught
       too. */
    const char *(STDCALL * getParameter)(uint32_t, const char *) = table->parameters->getParameter;
    (void)generalRelease, (void)confirm, (void)readFile, (void)writeFile, (void)deleteFile, (void)renameFile;
    (void)fileExists, (void)getSerialNumber, (void)getPath, (void)mediumRelease, (void)keyPress, (void)getParameter;
}
#endif

#if defined(ZOLM_UKEP_H)
/* zolm_ukep. */
char *(STDCALL *const check_ukep_Init)(void *) = &ukep_Init;
char *(STDCALL *const check_ukep_EnumerateCertificates)(char **, int32_t *) = &ukep_EnumerateCertificates;
char *(STDCALL *const check_ukep_SignData)(const char *, const void *, uint32_t, void **, uint32_t *) = &ukep_SignData;
/* Returns char * where cp_Done returns void, so each is checked against its own spelled type. */
char *(STDCALL *const check_ukep_Done)(void) = &ukep_Done;
/* The length is int32_t here but uint32_t in cp_ReleaseMemory; the two checks keep the signedness
   of each apart. */
void(STDCALL *const check_ukep_ReleaseMemory)(void *, int32_t) = &ukep_ReleaseMemory;

#if defined(__cplusplus)
/* The alias of the release function under the plug-ins' name, with C++ linkage. */
void(STDCALL *const check_ukep_cp_ReleaseMemory)(void *, uint32_t) = &cp_ReleaseMemory;
#endif
#endif

#if defined(ZOLM_PCSC_H)
/* zolm_pcsc. */
char *(STDCALL *const check_pcsc_ListReaders)(char **) = &pcsc_ListReaders;
char *(STDCALL *const check_pcsc_OpenReader)(const char *, ReaderHandle **, uint8_t *, uint32_t *) = &pcsc_OpenReader;
char *(STDCALL *const check_pcsc_SendCommand)(ReaderHandle *, const uint8_t *, uint32_t, int32_t, uint8_t **,
                                              uint32_t *) = &pcsc_SendCommand;
char *(STDCALL *const check_pcsc_CloseReader)(ReaderHandle *) = &pcsc_CloseReader;
void(STDCALL *const check_pcsc_ReleaseMemory)(void *, uint32_t) = &pcsc_ReleaseMemory;
#endif

#if defined(ZOLM_HTTPS_H)
/* The HTTPS transport. */
int32_t(STDCALL *const check_https_Start)(const char *, const char *, const char *, char **) = &https_Start;
/* Fourteen arguments of four bytes each on this target, so the callee pops 56 bytes. */
int32_t(STDCALL *const check_https_Request)(const char *, int32_t, int32_t, const char *, const char *, const char *,
                                            const void *, uint32_t, uint32_t, uint16_t *, char **, void **, uint32_t *,
                                            char **) = &https_Request;
/* The two callback parameter types carry STDCALL too, so the convention of the functions passed in
   is checked, not only the export's. Sixteen 4-byte arguments: the callee removes 64 bytes. */
int32_t(STDCALL *const check_https_RequestStream)(
    const char *, int32_t, int32_t, const char *, const char *, const char *, const void *, uint32_t, uint32_t,
    int32_t(STDCALL *)(void *, const void *, uint32_t), int32_t(STDCALL *)(void *, uint64_t, uint64_t), void *,
    uint16_t *, char **, uint64_t *, char **) = &https_RequestStream;
/* Two more uint32_t before the callbacks, and a third callback first in line taking a uint16_t and
   a string; all three callback types are checked as stdcall. */
int32_t(STDCALL *const check_https_RequestStreamEx)(const char *, int32_t, int32_t, const char *, const char *,
                                                    const char *, const void *, uint32_t, uint32_t, uint32_t, uint32_t,
                                                    int32_t(STDCALL *)(void *, uint16_t, const char *),
                                                    int32_t(STDCALL *)(void *, const void *, uint32_t),
                                                    int32_t(STDCALL *)(void *, uint64_t, uint64_t), void *, uint16_t *,
                                                    char **, uint64_t *, char **) = &https_RequestStreamEx;
/* Every https export here returns int32_t rather than the plug-ins' char *. */
int32_t(STDCALL *const check_https_Stop)(char **) = &https_Stop;
int32_t(STDCALL *const check_https_Release)(void *) = &https_Release;
#endif
