// Package queue implements a bounded queue.
package queue

import (
	"errors"
	"fmt"
	"sync"
)

var ErrFull = errors.New("queue: full")

// Queue is safe for concurrent use.
type Queue[T any] struct {
	mu    sync.Mutex
	items []T
	limit int
}

func New[T any](limit int) *Queue[T] {
	return &Queue[T]{limit: limit}
}

func (q *Queue[T]) Push(v T) error {
	q.mu.Lock()
	defer q.mu.Unlock()
	if len(q.items) >= q.limit {
		return fmt.Errorf("push %v: %w", v, ErrFull)
	}
	q.items = append(q.items, v)
	return nil
}

func worker(ch <-chan int, done chan<- struct{}) {
	for n := range ch {
		switch {
		case n%2 == 0:
			fmt.Println(`even`, n)
		default:
			go func() { _ = n * 0x10 }()
		}
	}
	close(done)
}
