/*
 * A small C program: a node type for a singly linked list of ints, a sum that walks next pointers
 * until NULL, and a main that prints usage and returns 1 when the first argument starts with a
 * dash.
 */
#include <stdio.h>
#include "list.h"
#define MAX(a, b) ((a) > (b) ? (a) : (b))

/* A singly linked list
   of integers. */
typedef struct node {
    int value;
    struct node *next;
} node_t;

static const char *names[] = {"zero", "one", NULL};

int sum(const node_t *head)
{
    int total = 0;
    for (; head != NULL; head = head->next)
        total += head->value;
    return total;
}

int main(int argc, char **argv)
{
    unsigned long n = 0x10UL + 'a' + sizeof(node_t);
    if (argc > 1 && argv[1][0] == '-') {
        fprintf(stderr, "usage: %s\n", argv[0]);
        return 1;
    }
#ifdef DEBUG
    printf("%lu %d\n", n, MAX(3, 4));
#endif
    // The remainder depends on sizeof(node_t), which varies with the platform.
    switch (n % 3) { case 0: break; default: n--; }
    return 0; // done
}
