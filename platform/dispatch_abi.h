/* dispatch_abi.h - the C-level contract between an automation server
 * library and the client runtime (libcomrt.so).
 *
 * A server library exports
 *   int32_t DllGetClassObject(const uint8_t clsid[16], const uint8_t iid[16], void** out);
 * which hands out a MsFactory*. The factory makes MsObject handles; every
 * handle starts with a pointer to its class's MsObjectVtbl, so a caller
 * needs nothing but this header to drive an object:
 *
 *   MsObject* o = NULL; MsExcepInfo ex = {0};
 *   factory->vtbl->create_instance(factory, &o, &ex);
 *   int32_t id; o->vtbl->get_id(o, "Echo", 4, &id);
 *   o->vtbl->invoke(o, id, MS_INVOKE_METHOD, args, nargs, &result, &ex);
 *   o->vtbl->clear_value(&result); o->vtbl->release(o);
 *   free(ex.description); free(ex.source);
 *
 * Policies for the whole file:
 * - Plain C types only; both sides are built from the same tree, so the
 *   layouts agree. Every function returns an HRESULT where it can fail.
 * - Texts in values are UTF-16 code units with a length (they may hold
 *   NUL); names are bytes with a length (ASCII, matched without case).
 * - Arguments are borrowed for the call: the callee copies texts and takes
 *   its own reference to an object it keeps. A result is owned by the
 *   caller after the call and given back with the clear_value function of
 *   the vtable that filled it (the library that allocated frees); a
 *   DISPATCH result holds one reference, which clear_value releases
 *   (add_ref first to keep the object). The texts of an MsExcepInfo are
 *   allocated with malloc and freed by the receiver with free.
 * - Functions may be called from any thread; an object is not used by two
 *   threads at once unless its class says otherwise.
 */
#ifndef MAILSUITE_PLATFORM_DISPATCH_ABI_H
#define MAILSUITE_PLATFORM_DISPATCH_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Invoke kinds, the numbers of DISPATCH_METHOD / PROPERTYGET / PROPERTYPUT. */
#define MS_INVOKE_METHOD 1
#define MS_INVOKE_GET 2
#define MS_INVOKE_PUT 4

typedef struct MsObject MsObject;

typedef struct MsValue {
  int32_t vt;               /* OLE VARTYPE: 0,1,2,3,5,7,8,9,11 */
  int32_t i4;               /* I2, I4, BOOL (-1 / 0) */
  double r8;                /* R8, DATE */
  const uint16_t* text;     /* BSTR: UTF-16 code units */
  int32_t text_len;         /* code units */
  MsObject* obj;            /* DISPATCH */
} MsValue;

/* Error information of a failed call (EXCEPINFO's description and source),
 * NUL-terminated UTF-8 from malloc. Both may be NULL. */
typedef struct MsExcepInfo {
  char* description;
  char* source;
} MsExcepInfo;

typedef struct MsObjectVtbl {
  uint32_t (*add_ref)(MsObject* self);
  uint32_t (*release)(MsObject* self);
  /* S_OK and *id; DISP_E_UNKNOWNNAME when the class has no such member. */
  int32_t (*get_id)(MsObject* self, const char* name, int32_t name_len, int32_t* id);
  /* The member's HRESULT; on failure *excep is filled when not NULL.
   * result may be NULL; it is always written (empty at least) otherwise. */
  int32_t (*invoke)(MsObject* self, int32_t id, int32_t kind, const MsValue* args, int32_t nargs,
                    MsValue* result, MsExcepInfo* excep);
  void (*clear_value)(MsValue* v);
} MsObjectVtbl;

struct MsObject {
  const MsObjectVtbl* vtbl;
};

typedef struct MsFactory MsFactory;
typedef struct MsFactoryVtbl {
  uint32_t (*add_ref)(MsFactory* self);
  uint32_t (*release)(MsFactory* self);
  /* S_OK and a new object holding one reference, or a failure HRESULT
   * with *excep filled when not NULL. */
  int32_t (*create_instance)(MsFactory* self, MsObject** out, MsExcepInfo* excep);
  /* lock != 0 keeps the library loaded (DllCanUnloadNow answers S_FALSE). */
  int32_t (*lock_server)(MsFactory* self, int32_t lock);
} MsFactoryVtbl;

struct MsFactory {
  const MsFactoryVtbl* vtbl;
};

typedef int32_t (*MsDllGetClassObjectFn)(const uint8_t clsid[16], const uint8_t iid[16], void** out);
typedef int32_t (*MsDllCanUnloadNowFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* MAILSUITE_PLATFORM_DISPATCH_ABI_H */
