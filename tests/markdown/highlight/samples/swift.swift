import Foundation

/// A note with a title.
struct Note: Codable, Identifiable {
    let id: UUID
    var title: String
    var tags: [String] = []
}

enum StoreError: Error {
    case notFound(UUID)
}

@MainActor
final class Store: ObservableObject {
    @Published private(set) var notes: [Note] = []

    func add(_ title: String) -> Note {
        let note = Note(id: UUID(), title: title)
        notes.append(note)
        return note
    }

    func find(_ id: UUID) throws -> Note {
        guard let n = notes.first(where: { $0.id == id }) else {
            throw StoreError.notFound(id)
        }
        return n
    }
}

let store = Store()
let note = store.add("Hello \(42)")
var total = 0x10 + 1_000
for i in 0..<3 where i % 2 == 0 {
    total += i
}
print("total: \(total)", note.title as Any)
