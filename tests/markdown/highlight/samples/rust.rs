//! Word counting.
use std::collections::HashMap;
use std::fmt;

/// Counts of words in a text.
#[derive(Debug, Default, Clone)]
pub struct Counts<'a> {
    words: HashMap<&'a str, usize>,
}

impl<'a> Counts<'a> {
    pub fn new(text: &'a str) -> Self {
        let mut words = HashMap::new();
        for w in text.split_whitespace() {
            *words.entry(w).or_insert(0) += 1;
        }
        Counts { words }
    }

    pub fn top(&self, n: usize) -> Vec<(&&'a str, &usize)> {
        let mut v: Vec<_> = self.words.iter().collect();
        v.sort_by(|a, b| b.1.cmp(a.1));
        v.into_iter().take(n).collect()
    }
}

impl fmt::Display for Counts<'_> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{} words", self.words.len())
    }
}

fn main() -> Result<(), Box<dyn std::error::Error>> {
    let c = Counts::new("a b a c");
    let raw = r#"raw "text""#;
    let n: u64 = 0xff_u64 + 1_000 + b'a' as u64;
    match c.top(1).first() {
        Some((w, &k)) if k > 1 => println!("{w}: {k} {raw} {n}"),
        _ => unreachable!(),
    }
    Ok(())
}
