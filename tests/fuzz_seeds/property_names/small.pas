  DomainName = $0A; // string
  Number = 42; // date
  Broken = ; //
  = 5; // integer
