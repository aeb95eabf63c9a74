/*
 * Wraps the platform loader behind untyped handles: LoadLibraryA and GetProcAddress on Windows,
 * dlopen and dlsym elsewhere. This keeps platform types out of SharedLibrary. Nothing here closes
 * a handle once it is opened.
 */
#include "tallyhawk/utils/shared_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tallyhawk::utils {

namespace {

#if defined(_WIN32)
void* open_library(const char* name) {
    return reinterpret_cast<void*>(LoadLibraryA(name));
}
void* find_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
void* open_library(const char* name) {
    // RTLD_NOW resolves every symbol at open, so a missing dependency fails here and not at a
    // later call. RTLD_LOCAL keeps the library's symbols out of other look-ups.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}
void* find_symbol(void* library, const char* name) {
    return dlsym(library, name);
}
#endif

}  // namespace

std::optional<SharedLibrary> SharedLibrary::open_first(std::initializer_list<const char*> names) {
    // Names are tried in the given order, and the first that opens wins.
    for (const char* name : names) {
        if (void* handle = open_library(name)) {
            return SharedLibrary(handle);
        }
    }
    return std::nullopt;
}

std::string SharedLibrary::last_error() {
#if defined(_WIN32)
    const DWORD code = ::GetLastError();
    // Windows gives only a numeric code, and 0 means nothing was recorded.
    return code == 0 ? std::string() : "error " + std::to_string(code);
#else
    // dlerror clears its message once it is read, so asking twice gives an empty text.
    const char* text = dlerror();
    return text == nullptr ? std::string() : std::string(text);
#endif
}

void* SharedLibrary::symbol(const char* name) const {
    return find_symbol(m_handle, name);
}

}  // namespace tallyhawk::utils
