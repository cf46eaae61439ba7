package com.example.notes;

import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;

/**
 * Keeps notes in memory.
 * @author someone
 */
public final class NoteStore implements AutoCloseable {
    private static final int LIMIT = 1_000;
    private final List<String> notes = new ArrayList<>();

    @Override
    public void close() throws Exception {
        notes.clear();
    }

    public synchronized boolean add(String text) {
        if (text == null || text.isBlank()) {
            throw new IllegalArgumentException("empty note");
        }
        return notes.size() < LIMIT && notes.add(text.strip());
    }

    public List<String> search(String word) {
        return notes.stream()
                .filter(n -> n.contains(word))
                .map(String::toUpperCase)
                .collect(Collectors.toList());
    }

    public static void main(String[] args) {
        var store = new NoteStore();
        char c = 'x';
        long big = 42L;
        double d = 3.5e-3;
        store.add("hello " + c + big + d);
        System.out.println(store.search("hello"));
    }
}
