/* comrt.h - the client runtime of the automation objects (libcomrt.so).
 *
 * Creates an object by its ProgID through the registration in the registry
 * file (ProgID -> class id -> in-process server library, loaded by its
 * absolute path) and calls it late-bound, by name, with values:
 *
 *   ComObject *api = NULL;
 *   if (ComCreateObject("ZorlaCOM.APIObject", &api) == 0) {
 *     ComValue r = {0};
 *     ComCall(api, "GetDomainCount", 1, NULL, 0, &r);
 *     ComValueClear(&r);
 *     ComRelease(api);
 *   }
 *
 * Texts are UTF-8 with a length and may hold NUL bytes; they become the
 * objects' wide texts losslessly. Every function may be called from any
 * thread; the error information is per thread. No function throws.
 * Unloading this library (dlclose) unloads the server libraries it loaded,
 * except one whose objects are still alive.
 */
#ifndef MAILSUITE_COMRT_H
#define MAILSUITE_COMRT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ComObject ComObject;            /* opaque, reference-counted */
/* vt uses the OLE VARTYPE numbers: 0 empty, 1 null, 2 I2, 3 I4, 5 R8, 7 DATE, 8 BSTR, 9 DISPATCH, 11 BOOL */
typedef struct {
  int32_t vt;
  int32_t i4;          /* I2, I4, BOOL (-1 true, 0 false) */
  double r8;           /* R8, DATE */
  const char *text;    /* BSTR as UTF-8, may hold NUL bytes */
  int32_t text_len;
  ComObject *obj;      /* DISPATCH */
} ComValue;

/* HRESULT: 0 (S_OK) and *out holding one reference; REGDB_E_CLASSNOTREG
 * (0x80040154) for a ProgID without a complete registration,
 * CO_E_DLLNOTFOUND (0x8004015C) when the library cannot be loaded,
 * CO_E_ERRORINDLL (0x800401F9) when it has no DllGetClassObject, or the
 * server's code; *out is NULL on failure and the error information set. */
int32_t ComCreateObject(const char *progid, ComObject **out);          /* HRESULT */
/* Calls the member `name` (any letter case). args[0] is the first
 * parameter. HRESULT: the member's code; DISP_E_UNKNOWNNAME (0x80020006)
 * for a name the object does not have; E_POINTER (0x80004003) for a NULL
 * object or name; E_INVALIDARG (0x80070057) for a bad kind, count or text
 * length; DISP_E_TYPEMISMATCH (0x80020005) for an argument of another vt.
 * A non-NULL result is always written (vt 0 when there is no answer) and
 * owns its text and object until ComValueClear. Every call clears this
 * thread's error information first and a failed one sets it. */
int32_t ComCall(ComObject *obj, const char *name, int32_t kind,         /* kind: 1 method, 2 property get, 4 property put */
                const ComValue *args, int32_t nargs, ComValue *result); /* HRESULT; result may be NULL */
void ComValueClear(ComValue *v);               /* frees what a result owns */
void ComRelease(ComObject *obj);
/* Copies the description and source (NUL-terminated, cut at a character
 * boundary to fit; NULL buffers or lengths <= 0 are skipped). The runtime
 * keeps at most 1024 bytes of a description and 256 of a source. */
int32_t ComLastError(char *desc, int32_t desc_len, char *source, int32_t source_len); /* this thread's error info of the last failed call; 0 when there is none, non-zero when filled */

#ifdef __cplusplus
}
#endif

#endif /* MAILSUITE_COMRT_H */
