using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading.Tasks;

namespace Notes;

/// <summary>Keeps notes.</summary>
public sealed record Note(Guid Id, string Title, DateTime UpdatedAt);

public class NoteStore : IDisposable
{
    private readonly List<Note> _notes = new();
    public int Count => _notes.Count;

    public async Task<Note> AddAsync(string title)
    {
        if (string.IsNullOrWhiteSpace(title))
            throw new ArgumentException("empty", nameof(title));
        var note = new Note(Guid.NewGuid(), title, DateTime.UtcNow);
        _notes.Add(note);
        await Task.Yield();
        return note;
    }

    public IEnumerable<Note> Search(string word) =>
        from n in _notes where n.Title.Contains(word) orderby n.UpdatedAt descending select n;

    public void Dispose() => _notes.Clear();
}

#region Entry
static class Program
{
    static async Task Main(string[] args)
    {
        using var store = new NoteStore();
        var n = await store.AddAsync($"Hello {args.Length + 0x10}");
        Console.WriteLine(@"verbatim \path" + n?.Title ?? "none");
        int? maybe = null; char c = 'x'; decimal d = 1.5m;
    }
}
#endregion
