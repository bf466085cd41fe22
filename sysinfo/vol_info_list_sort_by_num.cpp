// Volume records in ascending order of their numbers, by relinking.
#include "vexo/volume_info.h"

namespace {

// Exchanges the nodes that the links *first and *later point at; the node
// of *first comes before the one of *later. Returns the link that now
// leads to the node that came from *first, i.e. the place after which a
// walk continues.
VOL_INFO **Exchange(VOL_INFO **first, VOL_INFO **later)
{
    VOL_INFO *a = *first;
    VOL_INFO *b = *later;
    if (a->next == b) {
        // Neighbours: later is a's own link.
        a->next = b->next;
        b->next = a;
        *first = b;
        return &b->next;
    }
    VOL_INFO *afterA = a->next;
    a->next = b->next;
    b->next = afterA;
    *first = b;
    *later = a;
    return later;
}

} // namespace

extern "C" VOL_INFO *VEXOVolInfoListSortByNum(VOL_INFO *list)
{
    if (!list || !list->next)
        return list;

    VOL_INFO *head = list;
    // For each position up to the second-last node, walk the nodes after
    // it; a smaller one takes the position, and the walk goes on after the
    // place it came from.
    for (VOL_INFO **pos = &head; (*pos)->next; pos = &(*pos)->next) {
        VOL_INFO **walk = &(*pos)->next;
        while (*walk) {
            if ((*walk)->number < (*pos)->number) {
                VOL_INFO **place = Exchange(pos, walk);
                walk = &(*place)->next;
            } else {
                walk = &(*walk)->next;
            }
        }
    }
    return head;
}
