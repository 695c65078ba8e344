/*
 * Maintains doubly linked lists threaded through nodes that the caller supplies. The header's own
 * node serves as the anchor: its next is the first element and its previous the last, both null
 * when empty. Every change must keep those two ends, the neighbour links and count in step, which
 * ellVerify checks. Nothing here locks, so callers sharing a list must serialise access.
 */
#include "ellLib.h"

extern "C" void ellAdd(ELLLIST *pList, ELLNODE *pNode)
{
    pNode->next = nullptr;
    pNode->previous = pList->node.previous;
    if (pList->count)
        pList->node.previous->next = pNode;
    else
        pList->node.next = pNode;
    pList->node.previous = pNode;
    ++pList->count;
}

extern "C" void ellConcat(ELLLIST *pDstList, ELLLIST *pAddList)
{
    if (pAddList->count == 0)
        return;
    if (pDstList->count == 0) {
        pDstList->node = pAddList->node;
    } else {
        // The seam is joined in both directions before the destination's tail moves, because both
        // writes still need the old tail.
        pDstList->node.previous->next = pAddList->node.next;
        pAddList->node.next->previous = pDstList->node.previous;
        pDstList->node.previous = pAddList->node.previous;
    }
    pDstList->count += pAddList->count;
    // The nodes now belong to the destination, so the source must stop referring to them.
    ellInit(pAddList);
}

extern "C" void ellDelete(ELLLIST *pList, ELLNODE *pNode)
{
    // Being the tail or head is judged from the header, and a sole node is both, leaving two null
    // ends. The node must be in this list, or the links and count get corrupted.
    if (pList->node.previous == pNode)
        pList->node.previous = pNode->previous;
    else
        pNode->next->previous = pNode->previous;
    if (pList->node.next == pNode)
        pList->node.next = pNode->next;
    else
        pNode->previous->next = pNode->next;
    pNode->next = nullptr;
    pNode->previous = nullptr;
    --pList->count;
}

extern "C" ELLNODE *ellGet(ELLLIST *pList)
{
    ELLNODE *pNode = pList->node.next;
    if (pNode)
        ellDelete(pList, pNode);
    return pNode;
}

extern "C" ELLNODE *ellPop(ELLLIST *pList)
{
    ELLNODE *pNode = pList->node.previous;
    if (pNode)
        ellDelete(pList, pNode);
    return pNode;
}

extern "C" void ellInsert(ELLLIST *pList, ELLNODE *pPrev, ELLNODE *pNode)
{
    if (pPrev) {
        pNode->previous = pPrev;
        pNode->next = pPrev->next;
        pPrev->next = pNode;
    } else {
        // A null pPrev means insert at the front.
        pNode->previous = nullptr;
        pNode->next = pList->node.next;
        pList->node.next = pNode;
    }
    if (pNode->next)
        pNode->next->previous = pNode;
    else
        pList->node.previous = pNode;
    ++pList->count;
}

extern "C" ELLNODE *ellNth(ELLLIST *pList, int nodeNum)
{
    if (nodeNum < 1 || nodeNum > pList->count)
        return nullptr;
    // Walk from the nearer end.
    if (nodeNum <= pList->count / 2 + 1) {
        // With count 5 the limit is 5 / 2 + 1 = 3: position 3 takes two steps from the head, while
        // position 4 takes one step back from the tail.
        ELLNODE *p = pList->node.next;
        while (--nodeNum > 0)
            p = p->next;
        return p;
    }
    ELLNODE *p = pList->node.previous;
    for (int i = pList->count; i > nodeNum; --i)
        p = p->previous;
    return p;
}

extern "C" ELLNODE *ellNStep(ELLNODE *pNode, int nStep)
{
    while (pNode && nStep > 0) {
        pNode = pNode->next;
        --nStep;
    }
    while (pNode && nStep < 0) {
        pNode = pNode->previous;
        ++nStep;
    }
    return pNode;
}

extern "C" int ellFind(ELLLIST *pList, ELLNODE *pNode)
{
    int n = 1;
    for (ELLNODE *p = pList->node.next; p; p = p->next, ++n)
        if (p == pNode)
            return n;
    return -1;
}

extern "C" void ellFree2(ELLLIST *pList, FREEFUNC freeFunc)
{
    ELLNODE *p = pList->node.next;
    ellInit(pList);
    while (p) {
        // The successor is read first because freeFunc may release the node's memory.
        ELLNODE *next = p->next;
        freeFunc(p);
        p = next;
    }
}

extern "C" int ellVerify(ELLLIST *pList)
{
    int count = 0;
    ELLNODE *prev = nullptr;
    for (ELLNODE *p = pList->node.next; p; prev = p, p = p->next) {
        if (p->previous != prev)
            return -1;
        ++count;
    }
    // The forward walk must end at the recorded tail, and an empty list must have a null tail and
    // a zero count.
    if (pList->node.previous != prev || count != pList->count)
        return -1;
    return 0;
}
