/* The C client: loads the library as an application would and resolves the
 * standard's functions by name. */
#include "skf_std.h"

#include <dlfcn.h>
#include <string.h>

/* Loads a shared library and fills a table of function pointers from its exported names, so that
   callers reach it only through SkfClient. The size checks stop the build if a structure's layout
   differs from the byte count the binary interface expects, for example through changed packing. */
_Static_assert(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
_Static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB");
_Static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB");
_Static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB");
_Static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB");
_Static_assert(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB");
_Static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB");
_Static_assert(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM");
_Static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE");

static void note_missing(char* missing, unsigned capacity, const char* name)
{
    if (!missing || capacity == 0) return;
    size_t used = strnlen(missing, capacity);
    /* The 2 covers a comma and the terminator. A name that does not fit is dropped whole: with
       capacity 256 and 250 used, a 4-letter name gives 256 and is left out. */
    if (used + strlen(name) + 2 >= capacity) return;
    if (used) strcat(missing, ",");
    strcat(missing, name);
}

/* Returns -1 if loading fails, otherwise the number of standard functions found; absent vendor
   functions are listed in missing but do not lower the count. */
int skf_client_open(SkfClient* client, const char* path, char* missing, unsigned capacity)
{
    memset(client, 0, sizeof *client);
    if (missing && capacity) missing[0] = 0;
    client->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!client->library) return -1;
    int resolved = 0;
    void* sym;
#define SKF_RESOLVE_STD(name, params)                      \
    sym = dlsym(client->library, #name);                   \
    memcpy(&client->name, &sym, sizeof sym);               \
    if (sym)                                               \
        ++resolved;                                        \
    else                                                   \
        note_missing(missing, capacity, #name);
    SKF_STD_FUNCTIONS(SKF_RESOLVE_STD)
#undef SKF_RESOLVE_STD
#define SKF_RESOLVE_VENDOR(name, params)    \
    sym = dlsym(client->library, #name);    \
    memcpy(&client->name, &sym, sizeof sym); \
    if (!sym) note_missing(missing, capacity, #name);
    SKF_VENDOR_FUNCTIONS(SKF_RESOLVE_VENDOR)
#undef SKF_RESOLVE_VENDOR
    return resolved;
}

void skf_client_close(SkfClient* client)
{
    if (client->library) dlclose(client->library);
    /* Clears the function pointers, which dangle once the library is unmapped, and makes a second
       close do nothing. */
    memset(client, 0, sizeof *client);
}
