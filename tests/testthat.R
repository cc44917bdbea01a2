library(testthat)
library(Velkan)
test_check("Velkan")
