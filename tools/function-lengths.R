# Lists the C++ functions of src/ longer than a number of lines, longest
# first: the lines from the first line of the signature to the closing brace.
#
#   Rscript tools/function-lengths.R [MIN [DIR]]     MIN defaults to 60
#
# A function is a brace block opened at namespace or class scope after a
# parenthesised head (free functions, members, constructors, templates,
# lambdas bound at namespace scope); blocks and lambdas inside a function
# count towards that function.  Comments, string literals and preprocessor
# lines are passed over, so the X-macro tables of velkan.h count as nothing.
args <- commandArgs(trailingOnly = TRUE)
min_lines <- if (length(args) >= 1L) as.integer(args[1L]) else 60L
dir <- if (length(args) >= 2L) args[2L] else "src"

# The text of a file with comments, literals and preprocessor lines turned
# into blanks, so that line numbers and braces are those of the code.
clean <- function(text) {
  ch <- strsplit(text, "")[[1L]]
  n <- length(ch)
  out <- ch
  i <- 1L
  line_start <- TRUE
  while (i <= n) {
    c1 <- ch[i]
    c2 <- if (i < n) ch[i + 1L] else ""
    if (line_start && c1 == "#") {
      # a preprocessor line and its continuations
      while (i <= n && !(ch[i] == "\n" && (i == 1L || ch[i - 1L] != "\\"))) {
        out[i] <- " "
        i <- i + 1L
      }
      next
    }
    if (c1 == "/" && c2 == "/") {
      while (i <= n && ch[i] != "\n") { out[i] <- " "; i <- i + 1L }
      next
    }
    if (c1 == "/" && c2 == "*") {
      out[i] <- out[i + 1L] <- " "
      i <- i + 2L
      while (i <= n && !(ch[i] == "*" && i < n && ch[i + 1L] == "/")) {
        if (ch[i] != "\n") out[i] <- " "
        i <- i + 1L
      }
      out[i] <- out[i + 1L] <- " "
      i <- i + 2L
      next
    }
    if (c1 == "\"" || (c1 == "'" && !(i > 1L && grepl("[0-9A-Fa-f]", ch[i - 1L])))) {
      # a literal; a quote after a hex digit is a digit separator
      i <- i + 1L
      while (i <= n && ch[i] != c1) {
        if (ch[i] == "\\") { out[i] <- " "; i <- i + 1L }
        out[i] <- " "
        i <- i + 1L
      }
      i <- i + 1L
      next
    }
    if (c1 == "\n") line_start <- TRUE
    else if (!grepl("[[:space:]]", c1)) line_start <- FALSE
    i <- i + 1L
  }
  out
}

# The name of a function from the text before its brace: the identifier (with
# its qualification) before the first parenthesis at depth zero.
name_of <- function(head) {
  head <- gsub("[[:space:]]+", " ", head)
  head <- sub("^ *template *<[^{]*?> *", "", head, perl = TRUE)
  before <- sub("\\(.*$", "", head)
  # template arguments of a qualification (Scheme<P, C>::fit) are dropped
  while (grepl("<[^<>()]*>", before)) before <- gsub("<[^<>()]*>", "", before)
  m <- regmatches(before, regexpr("[A-Za-z_~][A-Za-z0-9_:~<>=!+*/-]*(operator *[^ ]+)? *$", before))
  if (length(m) == 0L || !nzchar(trimws(m))) return(trimws(substr(head, 1L, 40L)))
  trimws(m)
}

functions_in <- function(file) {
  text <- paste(readLines(file, warn = FALSE), collapse = "\n")
  ch <- clean(text)
  line <- cumsum(c(1L, ch[-length(ch)] == "\n"))
  stack <- character(0)      # kinds of the open braces: scope, function, block
  start <- integer(0)        # the line where each function's head starts
  names <- character(0)
  rows <- list()
  head_from <- 1L            # where the text before the next brace starts
  for (i in seq_along(ch)) {
    c1 <- ch[i]
    if (c1 == ";") head_from <- i + 1L
    else if (c1 == "{") {
      head <- if (i > head_from) paste(ch[head_from:(i - 1L)], collapse = "") else ""
      inside <- "function" %in% stack
      plain <- sub("^[[:space:]]*template[[:space:]]*<.*?>[[:space:]]*", "", head, perl = TRUE)
      kind <- if (inside) "block"
              else if (grepl("^[[:space:]]*(namespace|extern)\\b", plain) ||
                       grepl("^[[:space:]]*((typedef|const|static|inline)[[:space:]]+)*(struct|class|union|enum)\\b",
                             plain) && !grepl("\\)[[:space:]]*(const|noexcept|override)?[[:space:]]*$", plain))
                "scope"
              else if (grepl("\\(", plain) && !grepl("=[[:space:]]*$", plain)) "function"
              else "block"
      stack <- c(stack, kind)
      if (kind == "function") {
        nonblank <- which(!grepl("[[:space:]]", ch[head_from:i]))[1L] + head_from - 1L
        start <- c(start, line[nonblank])
        names <- c(names, name_of(head))
      }
      head_from <- i + 1L
    } else if (c1 == "}") {
      kind <- stack[length(stack)]
      stack <- stack[-length(stack)]
      if (identical(kind, "function")) {
        k <- length(start)
        rows[[length(rows) + 1L]] <- data.frame(
          file = basename(file), name = names[k], from = start[k], to = line[i],
          lines = line[i] - start[k] + 1L)
        start <- start[-k]
        names <- names[-k]
      }
      head_from <- i + 1L
    }
  }
  do.call(rbind, rows)
}

files <- list.files(dir, "\\.(cpp|h)$", full.names = TRUE)
all <- do.call(rbind, lapply(files, functions_in))
long <- all[all$lines > min_lines, ]
long <- long[order(-long$lines, long$file, long$from), ]
if (nrow(long) == 0L) {
  cat("no function of", dir, "is longer than", min_lines, "lines\n")
} else {
  cat(sprintf("%5d  %-14s %5d-%-5d %s\n", long$lines, long$file, long$from, long$to, long$name),
      sep = "")
}
