// Tables a test may replace, and the one way a test replaces them.
//
// A layer whose behaviour runs through a table (or a single function) keeps
// a QvOverridable inside its source and exposes one pair: its current table,
// and an install function that takes a replacement (null puts the layer's own
// back) and returns the one it replaced.  Tests never call the install
// function themselves: ScopedOverride installs for the life of a scope and
// puts back what was there before, so no test leaks its table into the next.
#pragma once
#include <atomic>
#include <type_traits>

// The layer side: the pointer in force, the layer's own unless replaced.
// Readers on other threads see either the old or the new pointer, never a
// torn one.
template <class Pointer>
class QvOverridable {
    static_assert(std::is_pointer_v<Pointer>, "a table or a function is swapped by its address");

public:
    constexpr explicit QvOverridable(Pointer own) : own_(own), current_(own) {}
    QvOverridable(const QvOverridable&) = delete;
    QvOverridable& operator=(const QvOverridable&) = delete;

    Pointer Current() const { return current_.load(); }
    Pointer Install(Pointer replacement) { return current_.exchange(replacement ? replacement : own_); }

private:
    const Pointer own_;
    std::atomic<Pointer> current_;
};

// The test side: installs a replacement through a layer's install function
// and puts the previous one back on leaving the scope.
template <auto Install>
class ScopedOverride {
public:
    using Pointer = decltype(Install(nullptr));

    explicit ScopedOverride(Pointer replacement) : previous_(Install(replacement)) {}
    ~ScopedOverride() { Install(previous_); }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    Pointer previous_;
};

// A scoped copy of a table with some members changed: copy the table in
// force, patch the copy (before anyone can read it), install it for the
// scope.  Members may be patched again through -> while it is installed, by
// a test that has no other thread reading the table.
template <auto Install>
class ScopedPatch {
public:
    using Table = std::remove_const_t<std::remove_pointer_t<decltype(Install(nullptr))>>;

    template <class Patch>
    ScopedPatch(const Table& base, Patch patch) : table_(Patched(base, patch)), guard_(&table_)
    {
    }
    ScopedPatch(const ScopedPatch&) = delete;
    ScopedPatch& operator=(const ScopedPatch&) = delete;

    Table* operator->() { return &table_; }

private:
    template <class Patch>
    static Table Patched(const Table& base, Patch patch)
    {
        Table t = base;
        patch(t);
        return t;
    }

    Table table_;
    ScopedOverride<Install> guard_;
};
