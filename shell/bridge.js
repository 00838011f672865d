// Placeholder until the page API script lands.
