/* Doubly linked lists whose nodes are embedded in the caller's structures.
 *
 * A list does not own its nodes and does no locking: whoever shares a list
 * between threads protects it. */
#ifndef SORAN_PLATFORM_ELLLIB_H
#define SORAN_PLATFORM_ELLLIB_H

#include <stddef.h>
#include <stdlib.h>
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ELLNODE {
    struct ELLNODE *next;
    struct ELLNODE *previous;
} ELLNODE;

#define ELLNODE_INIT {NULL, NULL}

/* node.next is the first node, node.previous the last one. */
typedef struct ELLLIST {
    ELLNODE node;
    int count;
} ELLLIST;

#define ELLLIST_INIT {ELLNODE_INIT, 0}

typedef void (*FREEFUNC)(void *);

#define ellInit(PLIST)                                                                              \
    do {                                                                                            \
        (PLIST)->node.next = NULL;                                                                  \
        (PLIST)->node.previous = NULL;                                                              \
        (PLIST)->count = 0;                                                                         \
    } while (0)
#define ellCount(PLIST) ((PLIST)->count)
#define ellFirst(PLIST) ((PLIST)->node.next)
#define ellLast(PLIST) ((PLIST)->node.previous)
#define ellNext(PNODE) ((PNODE)->next)
#define ellPrevious(PNODE) ((PNODE)->previous)
#define ellFree(PLIST) ellFree2(PLIST, free)

/* Appends pNode at the end. */
void ellAdd(ELLLIST *pList, ELLNODE *pNode);
/* Moves every node of pAddList to the end of pDstList; pAddList ends empty. */
void ellConcat(ELLLIST *pDstList, ELLLIST *pAddList);
/* Unlinks pNode, which must be on pList. */
void ellDelete(ELLLIST *pList, ELLNODE *pNode);
/* Unlinks and returns the first node; NULL when the list is empty. */
ELLNODE *ellGet(ELLLIST *pList);
/* Unlinks and returns the last node; NULL when the list is empty. */
ELLNODE *ellPop(ELLLIST *pList);
/* Inserts pNode after pPrev; a NULL pPrev inserts at the front. */
void ellInsert(ELLLIST *pList, ELLNODE *pPrev, ELLNODE *pNode);
/* The node at 1-based position nodeNum; NULL when out of range. */
ELLNODE *ellNth(ELLLIST *pList, int nodeNum);
/* The node count steps away (negative: backwards); NULL when off the list. */
ELLNODE *ellNStep(ELLNODE *pNode, int nStep);
/* 1-based position of pNode in pList; -1 when it is not on the list. */
int ellFind(ELLLIST *pList, ELLNODE *pNode);
/* Unlinks every node and hands each one to freeFunc; the list ends empty. */
void ellFree2(ELLLIST *pList, FREEFUNC freeFunc);
/* Checks the links and the count; 0 when the list is consistent. */
int ellVerify(ELLLIST *pList);

#ifdef __cplusplus
}
#endif
#endif
