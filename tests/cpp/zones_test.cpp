// Zone resolution and the override registry: the segment rules and the prefix lookup.
#include <gtest/gtest.h>

#include "access/zones.hpp"

using namespace norva::access::zones;

// Each row pairs a path with the zone resolve_zone must return. Together they require that a zone
// word counts only as a whole segment or as a segment prefix ending in an underscore (sig and sig_
// are Signal, signal and Sig are Data, internal needs the underscore), that brackets split
// segments like dots, and that the leftmost zone-naming segment decides, so heavy_blob.sig_flag is
// Heavy.
TEST(Zones, ResolveTable) {
    struct {
        const char* path;
        ContextZone zone;
    } cases[] = {
        {"", ContextZone::Data},
        {"...", ContextZone::Data},
        {"domain.counter", ContextZone::Data},
        {"domain.sig_ready.count", ContextZone::Signal},
        {"sig", ContextZone::Signal},
        {"sig_", ContextZone::Signal},
        {"cmd_", ContextZone::Signal},
        {"cmd", ContextZone::Data},
        {"x.meta", ContextZone::Meta},
        {"x.metadata", ContextZone::Data},
        {"x.meta_", ContextZone::Meta},
        {"meta_info.const_limit", ContextZone::Meta},
        {"a.b[const_x]", ContextZone::Constant},
        {"heavy", ContextZone::Heavy},
        {"heavyweight", ContextZone::Data},
        {"heavy_blob.sig_flag", ContextZone::Heavy},
        {"log", ContextZone::Log},
        {"logs", ContextZone::Data},
        {"audit_trail", ContextZone::Log},
        {"audit", ContextZone::Data},
        {"const", ContextZone::Data},
        {"internal", ContextZone::Data},
        {"internal_", ContextZone::Private},
        {"items[0].internal_x", ContextZone::Private},
        {"domain[sig_x]", ContextZone::Signal},
        {"x.me]ta", ContextZone::Meta},  // closing brackets vanish before splitting
        {"signal", ContextZone::Data},
        {"Sig", ContextZone::Data},
    };
    for (auto& c : cases) EXPECT_EQ(resolve_zone(c.path), c.zone) << c.path;
}

TEST(Zones, PhysicsAndNames) {
    EXPECT_EQ(zone_physics(ContextZone::Data), 15);
    EXPECT_EQ(zone_physics(ContextZone::Signal), 3);
    EXPECT_EQ(zone_physics(ContextZone::Private), 0);
    EXPECT_EQ(zone_name(ContextZone::Constant), "Constant");
}

// The override registry is global, so tests clear it before and after use to keep registrations
// from leaking into other tests.
TEST(Zones, OverridesApplyToPathAndDottedDescendants) {
    clear_physics_overrides();
    EXPECT_FALSE(get_physics_override("domain").has_value());
    register_physics_override("domain", 1);
    // An override covers its path and every descendant after a dot or bracket, even one whose own
    // segment names another zone.
    for (const char* p : {"domain", "domain.x", "domain[3].name", "domain.sig_x"}) EXPECT_EQ(zone_mask(p), 1) << p;
    EXPECT_EQ(zone_mask("dom"), 15);
    // Sharing characters is not enough; the registered prefix must end at a segment boundary.
    EXPECT_EQ(zone_mask("domainx"), 15);
    register_physics_override("domain.items", 7);
    EXPECT_EQ(zone_mask("domain.items[3].name"), 7);  // the longest prefix wins
    register_physics_override("domain.items", 9);
    EXPECT_EQ(zone_mask("domain.items"), 9);  // replaced
    clear_physics_overrides();
    // With the registry empty again, the mask follows the resolved zone.
    EXPECT_EQ(zone_mask("domain.sig_x"), 3);
}

TEST(Zones, BracketedRegistrationsMatchOnlyExactly) {
    clear_physics_overrides();
    // A registration containing a bracket matches only that exact path, not paths beneath it.
    register_physics_override("domain.items[0]", 2);
    EXPECT_EQ(zone_mask("domain.items[0]"), 2);
    EXPECT_EQ(zone_mask("domain.items[0].name"), 15);
    register_physics_override("", 4);  // prefixes are whole segments: only an empty first one
    EXPECT_EQ(zone_mask(".x"), 4);
    EXPECT_EQ(zone_mask("anything.at.all"), 15);
    clear_physics_overrides();
}

TEST(Zones, Lens) {
    clear_physics_overrides();
    // A Constant path narrows the mask to 1, a Signal path leaves it as given, and an override of
    // 0 wins over the path's zone.
    EXPECT_EQ(lens(15, "domain[const_limit]"), 1);
    EXPECT_EQ(lens(31, "domain.sig_flag"), 31);
    EXPECT_EQ(lens(31, "domain.const_limit"), 1 & 31);
    register_physics_override("domain.counter", 0);
    EXPECT_EQ(lens(15, "domain.counter"), 0);
    clear_physics_overrides();
}
