-- Notes changed in the last week, with their folder.
CREATE TABLE IF NOT EXISTS titleitems (
  id TEXT PRIMARY KEY,
  title VARCHAR(255) NOT NULL DEFAULT '',
  parent_id TEXT,
  is_folder INTEGER CHECK (is_folder IN (0, 1)),
  updated_at TIMESTAMP
);

/* a block
   comment */
SELECT n.id, n.title, COALESCE(f.title, 'root') AS folder, COUNT(*) OVER () AS total
FROM titleitems AS n
LEFT JOIN titleitems f ON f.id = n.parent_id
WHERE n.is_folder = 0
  AND n.updated_at >= DATE('now', '-7 days')
  AND n.title LIKE '%chat%'
GROUP BY n.id
HAVING COUNT(*) > 1
ORDER BY n.updated_at DESC
LIMIT 20 OFFSET 0;

INSERT INTO titleitems (id, title) VALUES ('a1', 'It''s new');
UPDATE titleitems SET title = upper(title) WHERE id IN (SELECT id FROM titleitems WHERE title IS NULL);
DELETE FROM titleitems WHERE id = ?;
