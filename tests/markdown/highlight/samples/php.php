<?php
declare(strict_types=1);

namespace App\Notes;

use InvalidArgumentException;

/**
 * Stores notes in an array.
 */
final class Store
{
    private array $notes = [];
    public const LIMIT = 100;

    public function add(string $title, ?int $id = null): int
    {
        if ($title === '') {
            throw new InvalidArgumentException("empty title for {$id}");
        }
        $id ??= count($this->notes) + 1;
        $this->notes[$id] = ['title' => $title, 'at' => time()];
        return $id;
    }

    public static function fromJson(string $json): self
    {
        $store = new self();
        foreach (json_decode($json, true) as $key => $value) {
            $store->add((string) $value, (int) $key);
        }
        return $store;
    }
}

$s = Store::fromJson('{"1": "first"}');
echo sprintf("%d notes\n", 1 + 0x10), PHP_EOL;
?>
<p><?= htmlspecialchars($title ?? 'none') ?></p>
