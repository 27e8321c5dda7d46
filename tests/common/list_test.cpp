// Keyed list: ordering, callbacks, iteration and unique 24-bit ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "common/QvErrors.h"
#include "common/QvList.h"

namespace {

// CopyItem duplicates the whole struct, while CompareKey looks at key alone, so payload tells
// apart items whose keys are equal.
struct Item {
    u32 key;  // the handle word every item starts with
    int payload;
};

// Counts FreeItem calls only. A test that checks it must set it to 0 first, because the count
// carries over from test to test.
int g_freed = 0;

// The copy comes from malloc and must be released with free, as FreeItem does. A null return means
// the copy failed.
void* CopyItem(void* p)
{
    Item* c = static_cast<Item*>(malloc(sizeof(Item)));
    if (c) memcpy(c, p, sizeof(Item));
    return c;
}
void FreeItem(void* p)
{
    ++g_freed;
    free(p);
}
int CompareKey(void* item, void* key)
{
    const u32 a = static_cast<Item*>(item)->key, b = static_cast<Item*>(key)->key;
    // Gives -1, 0 or 1 without subtracting the keys, which would wrap in u32: for keys 1 and 3
    // this is 0 - 1 = -1, while 1u - 3u is a huge positive number.
    return (a > b) - (a < b);
}

// Walks from a null cursor, passing each returned item back in to get the next one, and stops at
// the first result other than QV_OK.
std::vector<std::pair<u32, int>> Contents(BlkListTag* l)
{
    std::vector<std::pair<u32, int>> v;
    void* it = nullptr;
    while (QvListGetNext(l, it, &it) == QV_OK) {
        const Item* x = static_cast<Item*>(it);
        v.emplace_back(x->key, x->payload);
    }
    return v;
}

// Ties the list to a scope, so it is destroyed even when an ASSERT leaves the test early. The
// constructor uses EXPECT because ASSERT returns from its function, which a constructor does not
// allow.
struct List {
    BlkListTag* l = nullptr;
    List(QvListCopyFunc c, QvListFreeFunc f, QvListCompareFunc k) { EXPECT_EQ(QvListCreate(&l, c, f, k), QV_OK); }
    ~List() { QvListDestroy(l); }
};

}  // namespace

TEST(List, SortedInsertAndIteration)
{
    g_freed = 0;
    {
        List list(CopyItem, FreeItem, CompareKey);
        for (Item i : {Item{1, 0}, Item{2, 0}, Item{3, 0}}) ASSERT_EQ(QvListAppend(list.l, &i), QV_OK);
        Item two{2, 9};
        // Key 2 is already present with payload 0, so payload 9 shows on which side of its equal
        // the new item lands.
        ASSERT_EQ(QvListInsertSorted(list.l, &two), QV_OK);
        using V = std::vector<std::pair<u32, int>>;
        EXPECT_EQ(Contents(list.l), (V{{1, 0}, {2, 0}, {2, 9}, {3, 0}})) << "after the equal item";
        EXPECT_EQ(list.l->count, 4u);

        Item zero{0, 5};
        ASSERT_EQ(QvListPrepend(list.l, &zero), QV_OK);
        void* found = nullptr;
        Item key{3, 0};
        ASSERT_EQ(QvListFind(list.l, &key, &found), QV_OK);
        EXPECT_EQ(static_cast<Item*>(found)->key, 3u);
        EXPECT_NE(found, &key) << "the stored copy, not the key";
        key.key = 7;
        EXPECT_EQ(QvListFind(list.l, &key, &found), QV_ERR_NOT_FOUND);
        EXPECT_EQ(found, nullptr);

        void* next = nullptr;
        Item stranger{1, 0};
        // The stranger has the key of a stored item but is not itself in the list: a cursor must
        // be an item the list handed out.
        EXPECT_EQ(QvListGetNext(list.l, &stranger, &next), QV_ERR_NOT_FOUND);
        ASSERT_EQ(QvListFind(list.l, &key, &found), QV_ERR_NOT_FOUND);
        key.key = 3;
        ASSERT_EQ(QvListFind(list.l, &key, &found), QV_OK);
        EXPECT_EQ(QvListGetNext(list.l, found, &next), QV_ERR_NO_MORE_ITEMS);

        Item dup{2, 0};
        // Two items have key 2. Only the first, with payload 0, goes, and the one with payload 9
        // stays.
        ASSERT_EQ(QvListRemove(list.l, &dup), QV_OK);
        EXPECT_EQ(g_freed, 1);
        EXPECT_EQ(Contents(list.l), (V{{0, 5}, {1, 0}, {2, 9}, {3, 0}}));
        Item missing{8, 0};
        EXPECT_EQ(QvListRemove(list.l, &missing), QV_ERR_NOT_FOUND);

        // A null key matches everything. The four items left bring g_freed from 1 to 5.
        ASSERT_EQ(QvListRemoveAll(list.l, nullptr, nullptr), QV_OK);
        EXPECT_EQ(g_freed, 5) << "free callback once per item";
        EXPECT_EQ(list.l->count, 0u);
        EXPECT_EQ(QvListGetNext(list.l, nullptr, &next), QV_ERR_NO_MORE_ITEMS);
        EXPECT_EQ(next, nullptr);
    }
}

TEST(List, ForEachReplaceMerge)
{
    List a(CopyItem, FreeItem, CompareKey);
    for (Item i : {Item{1, 1}, Item{2, 2}, Item{3, 3}}) ASSERT_EQ(QvListAppend(a.l, &i), QV_OK);
    // A nonzero return ends the walk and becomes the result of QvListForEach; with 0 it goes on to
    // the next item.
    auto stopAtTwo = [](void* item, void*) -> long { return static_cast<Item*>(item)->key == 2 ? 5 : 0; };
    EXPECT_EQ(QvListForEach(a.l, stopAtTwo, nullptr), 5);
    auto sum = [](void* item, void* user) -> long {
        *static_cast<int*>(user) += static_cast<Item*>(item)->payload;
        return 0;
    };
    int total = 0;
    EXPECT_EQ(QvListForEach(a.l, sum, &total), 0);
    EXPECT_EQ(total, 6);
    EXPECT_EQ(QvListForEach(nullptr, sum, &total), static_cast<long>(QV_ERR_INVALID_PARAM));

    Item newTwo{2, 20};
    ASSERT_EQ(QvListReplace(a.l, &newTwo), QV_OK);
    Item four{4, 4};
    // No item has key 4, so the replacement is added instead.
    ASSERT_EQ(QvListReplace(a.l, &four), QV_OK);
    using V = std::vector<std::pair<u32, int>>;
    EXPECT_EQ(Contents(a.l), (V{{1, 1}, {2, 20}, {3, 3}, {4, 4}}));

    List b(CopyItem, FreeItem, CompareKey);
    for (Item i : {Item{3, 30}, Item{9, 90}}) ASSERT_EQ(QvListAppend(b.l, &i), QV_OK);
    // The first list is merged into the second: key 3 exists in a and takes payload 30, key 9 is
    // new and is added.
    ASSERT_EQ(QvListMerge(b.l, a.l), QV_OK);
    EXPECT_EQ(Contents(a.l), (V{{1, 1}, {2, 20}, {3, 30}, {4, 4}, {9, 90}}));
    Item threeKey{3, 0};
    // With a key given, only matching items go: five become four.
    ASSERT_EQ(QvListRemoveAll(a.l, &threeKey, nullptr), QV_OK);
    EXPECT_EQ(a.l->count, 4u);
}

TEST(List, WithoutCallbacksItemsAreKeysByPointer)
{
    List list(nullptr, nullptr, nullptr);
    Item x{1, 0}, y{1, 0};
    ASSERT_EQ(QvListAppend(list.l, &x), QV_OK);
    void* found = nullptr;
    EXPECT_EQ(QvListFind(list.l, &y, &found), QV_ERR_NOT_FOUND) << "an equal value is not the same item";
    ASSERT_EQ(QvListFind(list.l, &x, &found), QV_OK);
    EXPECT_EQ(found, &x);
    // Replacing an item by itself keeps it.
    ASSERT_EQ(QvListReplace(list.l, &x), QV_OK);
    EXPECT_EQ(list.l->count, 1u);
    ASSERT_EQ(QvListInsertSorted(list.l, &y), QV_OK);
    EXPECT_EQ(list.l->head->item, &y) << "without a compare callback at the head";
    EXPECT_EQ(QvListAppend(list.l, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvListInsertSorted(list.l, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvListCreate(nullptr, nullptr, nullptr, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvListDestroy(nullptr), QV_ERR_INVALID_PARAM);
    // From here items match by key value instead of by address.
    EXPECT_EQ(QvListSetCompareFunc(list.l, CompareKey), QV_OK);
    ASSERT_EQ(QvListFind(list.l, &y, &found), QV_OK);
}

TEST(List, FailedCopyLeavesListUnchanged)
{
    // Stands for running out of memory in the copy callback; both ways of adding must report it
    // and link nothing.
    auto failCopy = [](void*) -> void* { return nullptr; };
    List list(failCopy, FreeItem, CompareKey);
    Item i{1, 0};
    EXPECT_EQ(QvListAppend(list.l, &i), QV_ERR_NO_MEMORY);
    EXPECT_EQ(QvListReplace(list.l, &i), QV_ERR_NO_MEMORY);
    EXPECT_EQ(list.l->count, 0u);
    EXPECT_EQ(list.l->head, nullptr);
}

namespace {
// A fixed sequence in place of random numbers. Once it runs out Scripted fails, so a generator
// that rejects every value ends with an error instead of looping.
struct Script {
    std::vector<u32> values;
    size_t at = 0;
};
QvErrorCode Scripted(void* ctx, u32* c)
{
    Script* s = static_cast<Script*>(ctx);
    if (s->at >= s->values.size()) return QV_ERR_RANDOM;
    *c = s->values[s->at++];
    return QV_OK;
}
}  // namespace

TEST(List, GenIdSkipsReservedAndTakenValues)
{
    List list(nullptr, nullptr, nullptr);
    Item taken{0x06000001, 0};
    ASSERT_EQ(QvListAppend(list.l, &taken), QV_OK);
    // Only the low 24 bits count: 0 and 0xFFFFFF are reserved, 0xFF000001 and 0x00000001 both
    // reduce to 1, which the item 0x06000001 holds, and 0x12000002 reduces to 2, the first free
    // id.
    Script s{{0x00000000, 0x00FFFFFF, 0xFF000001, 0x00000001, 0x12000002}};
    u32 id = 0;
    ASSERT_EQ(QvListGenIdWith(list.l, Scripted, &s, &id), QV_OK);
    EXPECT_EQ(id, 2u) << "0, 0xFFFFFF and the low 24 bits of an item are rejected";
    Script empty;
    EXPECT_EQ(QvListGenIdWith(list.l, Scripted, &empty, &id), QV_ERR_RANDOM) << "a failing source ends the call";
    EXPECT_EQ(QvListGenId(nullptr, &id), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvListGenId(list.l, nullptr), QV_ERR_INVALID_PARAM);
}

TEST(List, GeneratedIdsAreUnique24BitValues)
{
    List list(CopyItem, free, CompareKey);
    std::set<u32> seen;
    for (u32 kind = 0; kind < 3000; ++kind) {
        u32 id = 0;
        ASSERT_EQ(QvListGenId(list.l, &id), QV_OK);
        ASSERT_GT(id, 0u);
        ASSERT_LT(id, 0xFFFFFFu);
        ASSERT_TRUE(seen.insert(id).second) << "id handed out twice: " << id;
        // The shift binds before the OR, so kind 8 gives 0x01000000 | id. Changing the top byte
        // from 0 to 6 shows that ids stay unique whatever that byte holds.
        Item handle{(kind % 7) << 24 | id, 0};
        ASSERT_EQ(QvListAppend(list.l, &handle), QV_OK);
    }
    EXPECT_EQ(list.l->count, 3000u);
}
