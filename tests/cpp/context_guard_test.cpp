// ContextGuard's decisions: how reads are handed out, what writes need, what a strict process may
// declare.
#include <gtest/gtest.h>

#include "access/context_guard.hpp"
#include "access/zones.hpp"

using namespace norva::access;
using norva::access::zones::ContextZone;
using norva::access::zones::zone_physics;

// Each path is checked as a user and as an admin. The table expects that heavy.blob writes are
// Direct for both, and that sig_, audit_ and internal_ names are refused to users but logged for
// admins. A const_ name is refused to both.
TEST(ContextGuardRules, WriteKindByZoneAndRole) {
    struct {
        const char* path;
        WriteKind user, admin;
    } cases[] = {
        {"domain.counter", WriteKind::Logged, WriteKind::Logged},
        {"x.meta", WriteKind::Logged, WriteKind::Logged},
        {"heavy.blob", WriteKind::Direct, WriteKind::Direct},
        {"sig_ready", WriteKind::Refused, WriteKind::Logged},
        {"audit_trail", WriteKind::Refused, WriteKind::Logged},
        {"internal_x", WriteKind::Refused, WriteKind::Logged},
        {"a.const_limit", WriteKind::Refused, WriteKind::Refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_kind(c.path, false), c.user) << c.path;
        EXPECT_EQ(write_kind(c.path, true), c.admin) << c.path;
    }
}

TEST(ContextGuardRules, ReadRule) {
    // domain.items sits in the policy's second list and comes back writable. x.meta appears only
    // in the first list, so it comes back read only.
    SharedPolicy policy{{"domain", "x.meta"}, {"domain.items"}, false};
    ReadRule items = read_rule(policy, "domain.items", false);
    EXPECT_FALSE(items.hidden);
    EXPECT_TRUE(items.writable);
    // A writable path keeps the four low bits (15), but only those that the Data zone's physics
    // also allows.
    EXPECT_EQ(items.mask, 15 & zone_physics(ContextZone::Data));

    ReadRule meta = read_rule(policy, "x.meta", false);  // read only: the mask keeps READ at most
    EXPECT_FALSE(meta.writable);
    EXPECT_EQ(meta.mask, 1 & zone_physics(ContextZone::Meta));

    // An internal_ name under a listed prefix is hidden from a user. An admin sees it with the
    // full mask, not cut by any zone, while a const_ path gets its zone's mask alone even for an
    // admin.
    EXPECT_TRUE(read_rule(policy, "domain.internal_x", false).hidden);
    ReadRule admin_private = read_rule(policy, "domain.internal_x", true);
    EXPECT_FALSE(admin_private.hidden);
    EXPECT_EQ(admin_private.mask, 15);
    EXPECT_EQ(read_rule(policy, "a.const_x", true).mask, zone_physics(ContextZone::Constant));
}

TEST(ContextGuardRules, RestrictedInputsAndTypeNames) {
    // With the flag set, restricted_input returns null when no listed input is restricted.
    // Otherwise it points at the offending entry.
    SharedPolicy clean{{"domain.counter", "heavy"}, {}, true};
    EXPECT_EQ(restricted_input(clean), nullptr);
    SharedPolicy steering{{"domain.counter", "domain.sig_go", "x.meta"}, {}, true};
    ASSERT_NE(restricted_input(steering), nullptr);
    EXPECT_EQ(*restricted_input(steering), "domain.sig_go");

    // An empty prefix gives the bare name; otherwise the parts are joined with a dot.
    EXPECT_EQ(guard_path("", "a"), "a");
    EXPECT_EQ(guard_path("domain", "a"), "domain.a");
    // A dotted module prefix is accepted, but a name that merely starts like a primitive is not.
    // Likewise, a type name only containing "Dict" does not count as a dict.
    EXPECT_TRUE(primitive_type_name("numpy.float32"));
    EXPECT_TRUE(primitive_type_name("norva_core.Transaction"));
    EXPECT_FALSE(primitive_type_name("float32x"));
    EXPECT_TRUE(dict_or_list_type_name("mod.dict"));
    EXPECT_FALSE(dict_or_list_type_name("OrderedDict"));
}
