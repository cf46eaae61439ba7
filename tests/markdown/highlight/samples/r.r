# Summarise a data frame of measurements.
library(stats)

summarise <- function(df, col = "value", na.rm = TRUE) {
  x <- df[[col]]
  if (!is.numeric(x)) stop("column must be numeric")
  list(
    mean = mean(x, na.rm = na.rm),
    sd = sd(x, na.rm = na.rm),
    n = sum(!is.na(x))
  )
}

df <- data.frame(value = c(1.5, 2, NA, 4e2), group = c("a", 'b', "a", "b"))
res <- summarise(df)
for (g in unique(df$group)) {
  cat(sprintf("%s: %d\n", g, nrow(df[df$group == g, ])))
}
sq <- sapply(1:10, function(i) i^2) %>% sum
x <- if (res$n > 2L) TRUE else FALSE
print(c(res$mean, Inf, NULL, 0x10))
