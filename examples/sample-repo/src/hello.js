console.log('hello from the sample repository');
