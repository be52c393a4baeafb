-- Access codes of the APR ACCESS word: two bits per link id.
return {
  ACCESS_NONE = 0,
  ACCESS_RD = 1,
  ACCESS_RW = 3,
}
