// The logon-group lists read from the attached message server's admin
// storage: one group by name, or all of them, built into a list of the
// layer's rings. The records fetched are released on every path.
#include <cstdlib>
#include <iterator>

#include "lg/lg_internal.h"
#include "runtime/u16string.h"

namespace {
const VUN_UTF16 kGroupListsFile[] = u"group_lists.cpp";

int ReadGroups(LG_LIST_KIND kind, const VUN_UTF16* group, void** list, int* count, const VUN_UTF16* who) {
    *list = nullptr;
    *count = 0;
    // One group by name: the builder reads as many records as this holds.
    LG_TEXT_ENTRY one[1] = {};
    LG_TEXT_ENTRY* entries = nullptr;
    int n = 0;
    int ttotlen = 0;
    int rc = 0;
    VUN_UTF16 name[16];
    if (group != nullptr) {
        rc = LgIGetSingleTextAdm(group, one, 1, &ttotlen);
        if (rc == LGENOENT) {
            // No such group: an empty list.
            if (kind == LG_KIND_LB) last_msrc.store(LGENOENT);
            return 0;
        }
        if (rc != 0 && kind == LG_KIND_SNC)
            MsTrcErrAt(kGroupListsFile, __LINE__, u"%s: LgIGetSingleTextAdm (rc=%d)", who, rc);
        else if (rc != 0)
            MsTrcErrAt(kGroupListsFile, __LINE__, u"%s: LgIGetSingleTextAdm (rc=%s)", who,
                       LgErrorText(rc, name));
        n = static_cast<int>(std::size(one));
    } else {
        rc = LgIGetAllTextAdm(&entries, &n, 1, &ttotlen);
        // The secure list traces the code as a number, the other two by name.
        if (rc != 0 && kind == LG_KIND_SNC)
            MsTrcErrAt(kGroupListsFile, __LINE__, u"%s: LgIGetAllTextAdm (rc=%d)", who, rc);
        else if (rc != 0)
            MsTrcErrAt(kGroupListsFile, __LINE__, u"%s: LgIGetAllTextAdm (rc=%s)", who,
                       LgErrorText(rc, name));
    }
    if (rc != 0) {
        if (kind != LG_KIND_LB) return LGEINTERN;
        last_msrc.store(rc);
        return LGEMSLAYER;
    }
    rc = LgIBuildList(kind, group != nullptr ? one : entries, n, ttotlen, list, count);
    std::free(entries);
    return rc;
}
}  // namespace

int LgIClList(LG_CLLIST** cllist, int* clcount, const VUN_UTF16* group) {
    void* list = nullptr;
    const int rc = ReadGroups(LG_KIND_CL, group, &list, clcount, u"LgIClList");
    *cllist = static_cast<LG_CLLIST*>(list);
    return rc;
}

int LgIClListLb(LG_LIST** cllist, int* clcount, const VUN_UTF16* group) {
    void* list = nullptr;
    const int rc = ReadGroups(LG_KIND_LB, group, &list, clcount, u"LgIClListLb");
    *cllist = static_cast<LG_LIST*>(list);
    return rc;
}

int LgIClListSnc(LG_CLLIST_SNC** cllist, int* clcount, const VUN_UTF16* group) {
    static const VUN_UTF16 who[] = u"LgIClListSnc";
    void* list = nullptr;
    const int rc = ReadGroups(LG_KIND_SNC, group, &list, clcount, who);
    *cllist = static_cast<LG_CLLIST_SNC*>(list);
    if (rc != 0) return rc;
    for (int i = 0; i < *clcount; ++i) {
        LG_CLLIST_SNC& e = (*cllist)[i];
        MsTrc(2, u"%s: get sncname for group %s (%s / %s)\n", who, e.group, e.addr, e.serv);
        VUN_UTF16* name = nullptr;
        e.sncname[0] = 0;
        if (LgISncAdrX(nullptr, nullptr, nullptr, e.addr, e.serv, nullptr, nullptr, nullptr, &name) == 0 &&
            name != nullptr)
            strncpy_sU16(e.sncname, LG_SNC_LEN, name, LG_SNC_LEN - 1);
    }
    return 0;
}
