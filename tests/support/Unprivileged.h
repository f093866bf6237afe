#pragma once

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

// Runs the enclosed code as the user nobody when the tests run as root, so
// that file permissions refuse root's writes as they refuse anyone else's.
// Only the effective ids (and the supplementary groups) change; the
// destructor restores them. Does nothing when the tests do not run as root.
class TScopedUnprivileged {
public:
    static constexpr uid_t kNobodyUid = 65534;
    static constexpr gid_t kNobodyGid = 65534;

    TScopedUnprivileged()
    {
        if (::geteuid() != 0)
            return;
        FSavedGid = ::getegid();
        const int count = ::getgroups(0, nullptr);
        if (count > 0) {
            FSavedGroups.resize(static_cast<size_t>(count));
            if (::getgroups(count, FSavedGroups.data()) != count)
                return;
        }
        const gid_t nobodyGroups[] = {kNobodyGid};
        if (::setgroups(1, nobodyGroups) != 0)
            return;
        FGroupsChanged = true;
        if (::setegid(kNobodyGid) != 0)
            return;
        FGidChanged = true;
        if (::seteuid(kNobodyUid) != 0)
            return;
        FUidChanged = true;
    }

    ~TScopedUnprivileged()
    {
        // Root again first: only root may put the ids back.
        if (FUidChanged && ::seteuid(0) != 0)
            return;
        if (FGidChanged)
            (void)::setegid(FSavedGid);
        if (FGroupsChanged)
            (void)::setgroups(FSavedGroups.size(), FSavedGroups.data());
    }

    TScopedUnprivileged(const TScopedUnprivileged&) = delete;
    TScopedUnprivileged& operator=(const TScopedUnprivileged&) = delete;

    // False when running as root and the switch to nobody failed (e.g. a
    // container without the capability to change ids); the code in the scope
    // then still runs as root.
    bool Ok() const { return ::geteuid() != 0; }

private:
    gid_t FSavedGid = 0;
    std::vector<gid_t> FSavedGroups;
    bool FGroupsChanged = false;
    bool FGidChanged = false;
    bool FUidChanged = false;
};

// Declares guard, a TScopedUnprivileged for the rest of the enclosing scope,
// and skips the test when running as root and the switch to nobody failed.
// clang-format off
#define AS_NOBODY_OR_SKIP(guard)   \
    TScopedUnprivileged guard;     \
    if (!(guard).Ok())             \
        GTEST_SKIP() << "running as root and cannot switch to nobody"
// clang-format on
