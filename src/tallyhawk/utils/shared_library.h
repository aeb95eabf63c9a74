#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace tallyhawk::utils {

// A shared library opened at run time rather than linked. Every start of the program pays
// for each linked library, the status-line hook included, so libraries that only an opt-in
// feature needs are opened on first use. The library stays loaded for the process's life.
class SharedLibrary {
  public:
    // The first of `names` that opens (names differ between systems and versions).
    static std::optional<SharedLibrary> open_first(std::initializer_list<const char*> names);

    // Why the last open or look-up on this thread failed, as the system's loader says it;
    // empty when it does not say.
    static std::string last_error();

    // Points `target` at the symbol `name`; false when the library has no such symbol.
    template <typename Function>
    bool bind(const char* name, Function*& target) const {
        target = reinterpret_cast<Function*>(symbol(name));
        return target != nullptr;
    }

  private:
    explicit SharedLibrary(void* handle) : m_handle(handle) {}
    void* symbol(const char* name) const;

    void* m_handle;
};

}  // namespace tallyhawk::utils
